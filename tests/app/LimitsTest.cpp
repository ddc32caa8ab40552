// The limit fields: the harmonic maximum after loads and toggles of Reduce
// Artifact, and the ordering rule, through the real fields.

#include "WindowFixture.h"

using namespace SpectrelTest;

namespace {

// The user types `text` into `field` and confirms it with `confirm` (Enter,
// or Tab to leave the field).
void Type(QDoubleSpinBox* field, const QString& text, Qt::Key confirm = Qt::Key_Return)
{
    field->setFocus();
    // Selecting the old text makes the keys replace it; otherwise typing 350 over 181 would insert
    // digits into the old number.
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, confirm);
}

// An image size with the maxima it must give. The rows fit this rule: the longer side, raised to a
// power of two, is divided by the square root of two and rounded down, so 256 gives 181, and 300
// by 200 counts as 512 and gives 362. With Reduce Artifact the side is doubled first, so 256 then
// gives 362, and 3 by 1 gives 5 rather than 2.
struct MaximumCase {
    int width, height;
    int maximum; // without Reduce Artifact; 0 stands for -1, the only value 0
    int reducedArtifactMaximum;
};

class HarmonicMaximum : public WindowTest, public ::testing::WithParamInterface<MaximumCase> { };

TEST_P(HarmonicMaximum, FollowsEveryLoadAndToggle)
{
    const MaximumCase& c = GetParam();
    LoadThroughButton(Write(NoiseImage(c.width, c.height, 11), "image.png"));
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* upper = Field("numUpperLimit");
    for (QDoubleSpinBox* f : {lower, upper}) {
        EXPECT_EQ(f->minimum(), 0);
        EXPECT_EQ(f->maximum(), c.maximum);
        EXPECT_EQ(f->decimals(), 0);
        EXPECT_EQ(f->singleStep(), 1);
    }
    // A new maximum pulls down a larger value: the upper limit starts at 10000 and lands on the
    // maximum, while the lower keeps its 20 unless the maximum is smaller, as with 3 by 1, where
    // it becomes 2.
    EXPECT_EQ(lower->value(), std::min(20, c.maximum));
    EXPECT_EQ(upper->value(), c.maximum);

    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    ASSERT_TRUE(ReduceArtifact()->isChecked());
    EXPECT_EQ(lower->maximum(), c.reducedArtifactMaximum);
    EXPECT_EQ(upper->maximum(), c.reducedArtifactMaximum);
    EXPECT_EQ(upper->value(), c.maximum) << "a larger maximum leaves the values";

    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    ASSERT_FALSE(ReduceArtifact()->isChecked());
    EXPECT_EQ(upper->maximum(), c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HarmonicMaximum,
                         ::testing::Values(MaximumCase{256, 256, 181, 362}, MaximumCase{300, 200, 362, 724},
                                           MaximumCase{200, 300, 362, 724}, MaximumCase{1, 1, 0, 1},
                                           MaximumCase{3, 1, 2, 5}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(WindowTest, ClearingReduceArtifactBringsBothLimitsDownToTheMaximum)
{
    LoadThroughButton(Write(NoiseImage(256, 256, 12), "image.png"));
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* upper = Field("numUpperLimit");
    ASSERT_EQ(upper->maximum(), 362);
    // With the box checked the maximum is 362, so 350 and 300 both fit. Both lie above the 181
    // that returns when the box is cleared, so both have to come down.
    Type(upper, "350");
    Type(lower, "300");
    ASSERT_EQ(lower->value(), 300);
    ASSERT_EQ(upper->value(), 350);

    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    EXPECT_EQ(lower->maximum(), 181);
    EXPECT_EQ(upper->maximum(), 181);
    EXPECT_EQ(lower->value(), 181);
    EXPECT_EQ(upper->value(), 181);
}

TEST_F(WindowTest, LoadingAnotherImageRecomputesTheMaximum)
{
    LoadThroughButton(Write(NoiseImage(512, 512, 13), "large.png"));
    ASSERT_EQ(Field("numUpperLimit")->value(), 362);
    // The smaller image lowers the maximum from 362 to 45 and takes the upper limit with it, while
    // the lower limit's 20 still fits and stays.
    LoadThroughButton(Write(NoiseImage(64, 64, 14), "small.png"));
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 45);
    EXPECT_EQ(Field("numUpperLimit")->value(), 45);
    EXPECT_EQ(Field("numLowerLimit")->value(), 20);
}

// The ways a user can switch the check box: a click, the space bar, or Alt+A from its underlined
// letter.
enum class Toggle { mouse, space, accessKey };

class ReduceArtifactToggle : public WindowTest, public ::testing::WithParamInterface<Toggle> { };

TEST_P(ReduceArtifactToggle, RecomputesTheMaximum)
{
    LoadThroughButton(Write(NoiseImage(256, 256, 15), "image.png"));
    QCheckBox* box = ReduceArtifact();
    switch (GetParam()) {
    case Toggle::mouse: QTest::mouseClick(box, Qt::LeftButton); break;
    case Toggle::space:
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
        break;
    case Toggle::accessKey: QTest::keyClick(window.get(), Qt::Key_A, Qt::AltModifier); break;
    }
    // A button's access key starts an animated click that releases a moment later, so the check
    // mark appears after keyClick has returned and has to be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->isChecked(); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Field("numUpperLimit")->maximum() == 362; }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReduceArtifactToggle, ::testing::Values(Toggle::mouse, Toggle::space, Toggle::accessKey),
                         [](const auto& info) {
                             switch (info.param) {
                             case Toggle::mouse: return "Mouse";
                             case Toggle::space: return "Space";
                             default: return "AccessKey";
                             }
                         });

TEST_F(WindowTest, ReduceArtifactBeforeAnyImageChangesNoRange)
{
    // With no image there is no size to compute a maximum from, so the starting range stays in
    // place.
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    EXPECT_TRUE(ReduceArtifact()->isChecked());
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 100000);
    EXPECT_EQ(Field("numUpperLimit")->value(), 10000);
}

// The field just changed wins; the other one follows it.
struct OrderCase {
    const char* name;
    double lower, upper; // before
    bool typeIntoLower;
    const char* typed;
    Qt::Key confirm;
    double lowerAfter, upperAfter;
};

class OrderingRule : public WindowTest, public ::testing::WithParamInterface<OrderCase> { };

TEST_P(OrderingRule, KeepsLowerAtOrBelowUpper)
{
    const OrderCase& c = GetParam();
    LoadThroughButton(Write(NoiseImage(256, 256, 16), "image.png"));
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* upper = Field("numUpperLimit");
    upper->setValue(c.upper);
    lower->setValue(c.lower);
    ASSERT_EQ(lower->value(), c.lower);
    ASSERT_EQ(upper->value(), c.upper);

    Type(c.typeIntoLower ? lower : upper, QString::fromLatin1(c.typed), c.confirm);
    EXPECT_EQ(lower->value(), c.lowerAfter);
    EXPECT_EQ(upper->value(), c.upperAfter);
}

// Typing 10 into the upper limit must end in 10 and 10. Were the rule applied at each key, the
// first digit would pull the lower limit to 1 and it would stay there; the same goes for 150,
// where 1 and 15 both lie below 20. The rule therefore has to wait for Enter or Tab.
INSTANTIATE_TEST_SUITE_P(
    Table, OrderingRule,
    ::testing::Values(OrderCase{"RaiseLowerAboveUpper", 20, 40, true, "50", Qt::Key_Return, 50, 50},
                      OrderCase{"LowerUpperBelowLower", 20, 40, false, "10", Qt::Key_Return, 10, 10},
                      OrderCase{"LowerUpperBelowLowerLeavingWithTab", 20, 40, false, "10", Qt::Key_Tab, 10, 10},
                      OrderCase{"LowerWithinRange", 20, 40, true, "30", Qt::Key_Return, 30, 40},
                      OrderCase{"UpperWithinRange", 20, 40, false, "150", Qt::Key_Return, 20, 150},
                      OrderCase{"EqualValuesStayEqual", 20, 40, true, "40", Qt::Key_Return, 40, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, StepButtonsObeyTheOrderingRule)
{
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* upper = Field("numUpperLimit");
    // Equal limits make a single step enough to break the order: raising the lower to 21 takes the
    // upper along, and two steps down bring both to 19. No image is needed, as the starting range
    // is wide enough.
    upper->setValue(20);
    ASSERT_EQ(lower->value(), 20);
    lower->setFocus();
    QTest::keyClick(lower, Qt::Key_Up);
    EXPECT_EQ(lower->value(), 21);
    EXPECT_EQ(upper->value(), 21);
    upper->setFocus();
    QTest::keyClick(upper, Qt::Key_Down);
    QTest::keyClick(upper, Qt::Key_Down);
    EXPECT_EQ(upper->value(), 19);
    EXPECT_EQ(lower->value(), 19);
}

} // namespace
