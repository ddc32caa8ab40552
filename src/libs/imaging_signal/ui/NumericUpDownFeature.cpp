/*
 * Applies stored limits, step and decimals to a spin box, without keeping hold of the field.
 */
#include "NumericUpDownFeature.h"

#include <QDoubleSpinBox>

#include <algorithm>

namespace Qel::Image {

NumericUpDownFeature::NumericUpDownFeature(Qel::Common::RangeD limits, double increment, int decimals)
    : limits_(limits), increment_(increment), decimals_(decimals)
{
}

void NumericUpDownFeature::Set(QDoubleSpinBox* field) const
{
    const double minimum = limits_.Lower();
    const double maximum = std::max(limits_.Upper(), minimum);
    // Decimals go first, because the spin box rounds its range to the decimals it has at that
    // moment.
    field->setDecimals(decimals_);
    field->setSingleStep(increment_);
    field->setRange(minimum, maximum);
    field->setToolTip(QStringLiteral("%1 to %2").arg(minimum, 0, 'f', decimals_).arg(maximum, 0, 'f', decimals_));
}

} // namespace Qel::Image
