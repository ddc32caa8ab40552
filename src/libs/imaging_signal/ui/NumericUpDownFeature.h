#pragma once

#include "common/Range.h"

class QDoubleSpinBox;

namespace Qel::Image {

// Range, step and decimals shared by numeric fields; Set applies them.
class NumericUpDownFeature {
public:
    NumericUpDownFeature(Qel::Common::RangeD limits, double increment, int decimals);

    void Limits(Qel::Common::RangeD limits) { limits_ = limits; }
    Qel::Common::RangeD Limits() const { return limits_; }

    // Gives the field the limits as its range (a maximum below the minimum
    // leaves the minimum as the only value), the step and the decimals, and
    // states the range in the field's tooltip. A value outside the range is
    // brought into it, which the field reports as a change of value.
    void Set(QDoubleSpinBox* field) const;

private:
    Qel::Common::RangeD limits_;
    double increment_;
    int decimals_;
};

} // namespace Qel::Image
