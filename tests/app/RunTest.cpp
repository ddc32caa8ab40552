// Runs in the window: the progress bar, the control lock, Stop, completion,
// failures on the way (through the seams) and closing during a run.

#include "WindowFixture.h"

#include "common/Failure.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

using namespace SpectrelTest;
using Qel::Common::Failure;
using Qel::Common::QelException;
using Qel::Common::QelThread;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

// Idle() wants these widgets enabled and Running() wants them disabled. The run button is left out
// because it stays enabled as Stop, and Save because its state depends on whether an earlier run
// gave a result.
const char* const kLocked[] = {"btnLoadImageFile", "btnReset",          "numLowerLimit", "numUpperLimit",
                               "numGain",          "chkReduceArtifact", "btnExit"};
// These actions stay enabled during a run, unlike the controls above. Loading is refused when the
// action is triggered, not by greying it out, as LoadingWaitsForTheEndOfTheRun checks.
const char* const kMenuCommands[] = {"itmLoadImageFile", "itmExit", "itmViewHelp", "itmAboutVersion"};

// A grey image: it loads as 8-bit indexed and is processed as one channel.
QImage GreyNoise(int width, int height, unsigned seed)
{
    // The conversion makes the written file a one-channel image. Tests that depend on this assert
    // that Intensity().mono is set after the load.
    return NoiseImage(width, height, seed).convertToFormat(QImage::Format_Grayscale8);
}

// A smooth colour image, quick to write and read at large sizes.
QImage Gradient(int width, int height)
{
    // RGB32 stores a pixel in four bytes, which is what lets the scan line below be written as
    // QRgb values. The masks make the colours wrap at 256, so x = 300 gives red 44.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgb(x & 0xff, y & 0xff, (x + y) & 0xff);
    }
    return image;
}

// The user types `text` into `field` and confirms it with Enter.
void Type(QDoubleSpinBox* field, const QString& text)
{
    // Selecting the whole text first makes the typed keys replace it. Without that they would be
    // inserted into the number already there.
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// The seams of a run can be made to fail; everything else stays real.
class RunTest : public WindowTest {
protected:
    // Both texts are compared in full with what the error box shows, so they are kept here once
    // for the seam that throws them and for the test.
    static inline const QString kStartFailure = QStringLiteral("1901:The worker could not be started.");
    static inline const QString kStopFailure = QStringLiteral("1902:The worker could not be stopped.");

    // Each wrapper copies the present seam into `real` before the assignment replaces it, so it
    // can still pass the call on. With the members below at their defaults, the seams behave as
    // they did before wrapping.
    void AdjustSeams(Seams& s) override
    {
        // Attempts are counted before the failure is decided, so startCalls includes those that
        // throw. A failing call never reaches the real seam, and startFailures = 1 makes just the
        // next start fail.
        s.startWorker = [this, real = s.startWorker](QelThread& t) {
            ++startCalls;
            if (startFailures > 0) {
                --startFailures;
                throw QelException(kStartFailure.toStdString());
            }
            real(t);
        };
        // The throw comes before the real stop, so the worker gets no stop request and carries on
        // with its pass. StopThrowingShowsItsMessageAndGoesIdleAllTheSame relies on this.
        s.stopWorker = [this, real = s.stopWorker](QelThread& t) {
            if (stopFailures > 0) {
                --stopFailures;
                throw QelException(kStopFailure.toStdString());
            }
            real(t);
        };
        // On the worker: composeFault is only changed while no pass runs.
        s.compose = [this, real = s.compose](int w, int h, const SimpleImage8* m, const SimpleImage8* r,
                                             const SimpleImage8* g, const SimpleImage8* b,
                                             std::optional<Qel::Application::ComposedImage>& out) {
            // Counted before the wait at the gate, so that a test can see from composeCalls that
            // the worker has arrived while it is still parked there.
            ++composeCalls;
            {
                // The condition is tested under the mutex and again after each wake-up, so a
                // spurious wake-up does not let the worker through a closed gate.
                std::unique_lock lock(gateMutex);
                gateWake.wait(lock, [this] { return !gateClosed; });
            }
            // A fault may return a Failure or throw; either way the real composition is skipped
            // and `out` stays as it was.
            if (composeFault)
                return composeFault();
            return real(w, h, m, r, g, b, out);
        };
        // The hook runs after Save was pressed and before the file name is known, which is the
        // time a real dialog would be open.
        s.saveFileName = [this, real = s.saveFileName](QWidget* parent, const QString& filters, const QString& proposed,
                                                       QString* selected) {
            if (whileSaveDialogIsOpen)
                whileSaveDialogIsOpen();
            return real(parent, filters, proposed, selected);
        };
        // An empty memoryAnswer means the real figure is used; a set one replaces it until the
        // test resets it.
        s.availableMemory = [this, real = s.availableMemory] { return memoryAnswer ? memoryAnswer : real(); };
        // Returning nullopt stands for an image that loads but gives no intensity images. The flag
        // matters during a load, so tests can clear it straight afterwards.
        s.makeIntensity = [this, real = s.makeIntensity](const QImage& source) {
            return extractionFails ? std::nullopt : real(source);
        };
        // The failing variant drops the pending result and leaves `processed` alone, so a picture
        // that changes after such a failure was changed by the window itself.
        s.apply = [this, real = s.apply](std::optional<Qel::Application::ComposedImage>& pending, QImage& processed) {
            if (!applyFault)
                return real(pending, processed);
            pending.reset();
            return applyFault();
        };
    }

    void SetUp() override
    {
        WindowTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function. Without this check the code
        // below would go on to look for the bar in a window that may not exist.
        if (HasFatalFailure())
            return;
        // With the window as context object, the connection ends when the window is destroyed. The
        // signal comes when the value really changes, so setting the same value twice is recorded
        // once.
        QObject::connect(Bar(), &QProgressBar::valueChanged, window.get(), [this](int v) {
            // The value is recorded before the hooks run. A hook that presses Stop can then take
            // values.size() as the count that includes the value which triggered it.
            values.push_back(v);
            if (onValue)
                onValue(v);
            // The hook is cleared before it is called because it may process events itself, as the
            // save dialog hook does. The bar then moves on inside the call, and a hook still in
            // place would run again. The local copy keeps the callable alive meanwhile.
            if (onFirstCount && v > 0) {
                const auto once = std::move(onFirstCount);
                onFirstCount = nullptr;
                once();
            }
        });
    }

    // The window goes first: its worker may still be inside the seams, which
    // use this fixture's members; a parked one would never end.
    void TearDown() override
    {
        OpenGate();
        // A test may have destroyed the window already, as ClosingDuringARun does; the reset then
        // does nothing.
        window.reset();
    }

    // While closed, the worker waits at the start of composition: a run that
    // stays active for as long as a test needs.
    void CloseGate()
    {
        // The worker reads gateClosed under the same mutex. Tests close the gate before they press
        // Exec, so that the pass cannot slip past composition first.
        std::lock_guard lock(gateMutex);
        gateClosed = true;
    }
    void OpenGate()
    {
        {
            // Changing the flag under the mutex means a worker that has just tested it and is
            // about to sleep cannot miss the wake-up. The lock ends before the notification, so
            // the woken worker does not run straight into a held mutex.
            std::lock_guard lock(gateMutex);
            gateClosed = false;
        }
        gateWake.notify_all();
    }

    QProgressBar* Bar() const { return Find<QProgressBar>("prgProgress"); }
    QPushButton* Exec() const { return Button("btnExec"); }
    QPushButton* Save() const { return Button("btnSaveAsImageFile"); }

    void Load(const QImage& image, const QString& name)
    {
        // The suffix of the name picks the format: ".bmp" writes a BMP, anything else a PNG. Both
        // keep the pixels exactly, which the comparison below needs.
        LoadThroughButton(Write(image, name, name.endsWith(".bmp") ? "BMP" : "PNG"));
        // Errors from earlier steps count here too, so a test that expects one must clear
        // rec.errors before it loads again. A failed ASSERT leaves Load alone; the calling test
        // continues.
        ASSERT_TRUE(rec.errors.empty());
        ASSERT_TRUE(SamePixels(window->SourceBitmap(), image)) << name.toStdString();
    }

    // Waits until a run that was started has completed (idle with Save on).
    bool WaitForCompletion()
    {
        // An idle window is not enough, because a failed or stopped first run is idle as well,
        // with Save off. After an earlier result Save is already on, and then IsRunning() alone
        // decides. Events are processed during the wait, so the worker's messages are handled.
        return QTest::qWaitFor([&] { return !window->IsRunning() && Save()->isEnabled(); }, kWaitMs);
    }

    ::testing::AssertionResult Idle() const
    {
        // Each check returns its own message, so a failure names the control that is wrong. Save
        // is not looked at, since an idle window may have it on or off; callers check it
        // themselves.
        if (window->IsRunning())
            return ::testing::AssertionFailure() << "the window still runs";
        // The ampersand marks E as the access key, which is what makes Alt+E start a run.
        if (Exec()->text() != "&Exec.")
            return ::testing::AssertionFailure() << "caption " << Exec()->text().toStdString();
        for (const char* name : kLocked)
            if (!Find<QWidget>(name)->isEnabled())
                return ::testing::AssertionFailure() << name << " is disabled";
        if (Bar()->isVisible())
            return ::testing::AssertionFailure() << "the bar is shown";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Running() const
    {
        if (!window->IsRunning())
            return ::testing::AssertionFailure() << "no run";
        // During a run this button is the way to stop it, so the right caption on a disabled
        // button is a failure as well.
        if (Exec()->text() != "Stop" || !Exec()->isEnabled())
            return ::testing::AssertionFailure()
                   << "run button " << Exec()->text().toStdString() << (Exec()->isEnabled() ? "" : ", disabled");
        for (const char* name : kLocked)
            if (Find<QWidget>(name)->isEnabled())
                return ::testing::AssertionFailure() << name << " is enabled";
        if (!Bar()->isVisible())
            return ::testing::AssertionFailure() << "the bar is hidden";
        for (const char* name : kMenuCommands)
            if (!Action(name)->isEnabled())
                return ::testing::AssertionFailure() << name << " is disabled";
        // The menu bar and the menus are widgets of their own. Were one of them disabled, the
        // commands checked above would be out of the user's reach although their actions are
        // enabled.
        for (const char* name : {"mnuMainMenu", "itmFile", "itmHelp"})
            if (!Find<QWidget>(name)->isEnabled())
                return ::testing::AssertionFailure() << name << " is disabled";
        return ::testing::AssertionSuccess();
    }

    // The bar over one run, as recorded from its start: within 0..maximum,
    // never going back, inside each transform's share at least once, and
    // full at the end.
    ::testing::AssertionResult SoundProgress(std::size_t from, int goal, int transforms) const
    {
        // The transforms share the bar equally: transform k covers k * goal to (k + 1) * goal.
        // With a goal of 100 and 6 transforms the maximum is 600, and transform 2 covers 200 to
        // 300.
        const int maximum = Bar()->maximum();
        if (maximum != transforms * goal)
            return ::testing::AssertionFailure() << "maximum " << maximum << ", expected " << transforms * goal;
        // `from` is the number of values recorded before the run was started. It cuts off earlier
        // runs, whose full bar would otherwise look like a step back.
        std::vector<int> run(values.begin() + (std::ptrdiff_t)from, values.end());
        if (run.empty())
            return ::testing::AssertionFailure() << "the bar never moved";
        std::vector<bool> inside(transforms, false);
        int last = 0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            const int v = run[i];
            if (v < 0 || v > maximum)
                return ::testing::AssertionFailure() << "value " << v << " outside 0.." << maximum;
            if (v < last)
                return ::testing::AssertionFailure() << "went back from " << last << " to " << v << " at " << i;
            // As long as `last` is 0 no count has been seen, so this tests the first value above
            // 0. It catches a bar that starts in the share of a later transform.
            if (last == 0 && v > goal)
                return ::testing::AssertionFailure() << "first count lands at " << v << ", beyond the first transform";
            last = v;
            // Multiples of the goal are borders between two transforms and prove neither of them.
            // With a goal of 100, 150 marks transform 1 while 200 marks none. Skipping them also
            // keeps the index in range, since the maximum divided by the goal equals `transforms`,
            // one past the end.
            if (v % goal != 0)
                inside[v / goal] = true;
        }
        for (int k = 0; k < transforms; ++k)
            if (!inside[k])
                return ::testing::AssertionFailure() << "no count inside transform " << k;
        // The last recorded value and the bar itself are both compared, so a bar that was full and
        // then changed does not pass.
        if (run.back() != maximum || Bar()->value() != maximum)
            return ::testing::AssertionFailure() << "ends at " << run.back() << " of " << maximum;
        return ::testing::AssertionSuccess();
    }

    // The two failure numbers say how many of the next calls throw, and each throw uses one up. A
    // test that sets one to 1 can therefore go on to a normal run without resetting it.
    int startFailures = 0, stopFailures = 0, startCalls = 0;
    std::function<Failure()> composeFault;
    // Atomic because the worker increments it while the test reads it on the UI thread.
    std::atomic<int> composeCalls{0};
    std::optional<std::uint64_t> memoryAnswer;
    bool extractionFails = false;
    std::function<Failure()> applyFault;
    std::function<void()> whileSaveDialogIsOpen; // events go on as in a modal dialog
    // Guards gateClosed, which the test changes and the worker reads.
    std::mutex gateMutex;
    std::condition_variable gateWake;
    bool gateClosed = false;

    std::vector<int> values; // every value the bar took
    std::function<void(int)> onValue; // called at each of them
    std::function<void()> onFirstCount; // called once, at the next value above 0
};

// ---- start, progress and completion

struct ProgressCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    int width, height;
    bool mono, reduceArtifact;
    Size transformSize; // what every transform of the run works on
};

class Progress : public RunTest, public ::testing::WithParamInterface<ProgressCase> { };

// The lock and the empty bar are checked straight after the press, before the test processes
// events again, so they must be the work of the press itself. The completion is then awaited and
// the recorded values are judged as a whole.
TEST_P(Progress, LocksTheControlsMovesTheBarAndShowsTheResult)
{
    const ProgressCase& c = GetParam();
    const QImage image = c.mono ? GreyNoise(c.width, c.height, 3) : NoiseImage(c.width, c.height, 3);
    Load(image, "image.png");
    // This makes sure the image took the path the case is about. Without it a grey image loaded as
    // colour would show up later as a wrong number of transforms.
    ASSERT_EQ(window->SourceBitmap().format(), c.mono ? QImage::Format_Indexed8 : QImage::Format_RGB32);
    ASSERT_EQ(window->Intensity().mono != nullptr, c.mono);
    if (c.reduceArtifact)
        QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    ASSERT_EQ(ReduceArtifact()->isChecked(), c.reduceArtifact);

    const std::size_t from = values.size();
    QTest::mouseClick(Exec(), Qt::LeftButton);
    // The goal depends on the size the transforms work on, which can be larger than the image, so
    // it is computed from the case's transformSize.
    const int goal = FourierTransform::GetProgressGoalCount(c.transformSize);
    // Two transforms for each channel: 2 for the one grey channel, 6 for red, green and blue.
    const int transforms = c.mono ? 2 : 6;
    EXPECT_EQ(Bar()->maximum(), transforms * goal);
    EXPECT_EQ(Bar()->value(), 0);
    EXPECT_TRUE(Running());
    EXPECT_FALSE(Save()->isEnabled());

    ASSERT_TRUE(WaitForCompletion());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(SoundProgress(from, goal, transforms));
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), image)) << "the run changed nothing";
    // The source must come through a run unchanged, while the processed image differs from it.
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), image));
}

// Reducing artifacts doubles both sides of the grid, so 256 x 128 becomes 512 x 256. For 300 x 60
// the sides round up to 512 and 64 and then double to 1024 x 128. The image of 200 x 100 without
// the option just rounds up to 256 x 128.
INSTANTIATE_TEST_SUITE_P(Run, Progress,
                         ::testing::Values(ProgressCase{"Colour", 256, 128, false, false, {256, 128}},
                                           ProgressCase{"ColourReduceArtifact", 256, 128, false, true, {512, 256}},
                                           ProgressCase{"Mono", 256, 128, true, false, {256, 128}},
                                           ProgressCase{"MonoReduceArtifact", 256, 128, true, true, {512, 256}},
                                           // The transforms work on the power-of-two grid, not on the image's own size.
                                           ProgressCase{"ColourOffGrid", 200, 100, false, false, {256, 128}},
                                           ProgressCase{"MonoOffGridReduceArtifact", 300, 60, true, true, {1024, 128}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A value typed into a field and not yet confirmed counts for the run started
// with it, whichever way it is started; the ordering rule has acted first.
enum class StartWay { mouse, accessKey, returnKey, keypadEnter, space };

// Gives the second half of a test name, such as "Gain100AltE". The default branch covers `space`
// and lets the function return a value on every path.
const char* StartWayName(StartWay way)
{
    switch (way) {
    case StartWay::mouse: return "Mouse";
    case StartWay::accessKey: return "AltE";
    case StartWay::returnKey: return "Return";
    case StartWay::keypadEnter: return "KeypadEnter";
    default: return "Space";
    }
}

struct TypedCase {
    const char* name;
    // The object name of the field that is typed into; the other two keep their start values
    // unless the ordering rule moves them.
    const char* field;
    const char* typed;
    double lower, upper, gain; // shown once the run has started; an upper of -1 is the maximum
};

class TypedValue : public RunTest, public ::testing::WithParamInterface<std::tuple<TypedCase, StartWay>> { };

// The first run starts with the text still unconfirmed. The second starts after Reset from the
// values the fields then show. Equal pixels prove that the first run used the typed value and not
// the one before it.
TEST_P(TypedValue, CountsForTheRunStartedWhileItIsUnconfirmed)
{
    const auto& [c, way] = GetParam();
    Load(NoiseImage(64, 64, 40), "image.png");
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* upper = Field("numUpperLimit");
    QDoubleSpinBox* gain = Field("numGain");
    const double maximum = upper->maximum();
    // The expected values in the table build on these start values, so a changed default must fail
    // here and not look like a fault in the run.
    ASSERT_EQ(lower->value(), 20);
    ASSERT_EQ(upper->value(), maximum);
    ASSERT_EQ(gain->value(), 0);

    // Type() cannot be used here, because its Return key would confirm the value and take away
    // what is being tested.
    QDoubleSpinBox* field = Field(c.field);
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, QString::fromLatin1(c.typed));
    ASSERT_EQ(field->text(), c.typed);
    // These three keys act on the focused run button, so focus has to leave the field first. The
    // mouse click and Alt+E are sent without tabbing away. At most 10 tabs are tried, so a broken
    // tab order fails at the assertion and does not loop for ever.
    if (way == StartWay::returnKey || way == StartWay::keypadEnter || way == StartWay::space) {
        // Tab on to the run button, as the user would.
        for (int i = 0; i < 10 && window->focusWidget() != Exec(); ++i)
            QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(window->focusWidget(), Exec());
    }
    switch (way) {
    case StartWay::mouse: QTest::mouseClick(Exec(), Qt::LeftButton); break;
    // The key goes to the field, which still has the focus, and has to reach the run button as its
    // access key.
    case StartWay::accessKey: QTest::keyClick(field, Qt::Key_E, Qt::AltModifier); break;
    case StartWay::returnKey: QTest::keyClick(Exec(), Qt::Key_Return); break;
    // The Enter key of the keypad has a key code of its own, different from Return, and so needs
    // its own case.
    case StartWay::keypadEnter: QTest::keyClick(Exec(), Qt::Key_Enter, Qt::KeypadModifier); break;
    case StartWay::space: QTest::keyClick(Exec(), Qt::Key_Space); break;
    }
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(lower->value(), c.lower);
    EXPECT_EQ(upper->value(), c.upper < 0 ? maximum : c.upper);
    EXPECT_EQ(gain->value(), c.gain);
    // A deep copy, so the runs that follow cannot change the image kept for the comparison.
    const QImage result = window->ProcessedBitmap().copy();

    // A run of the values shown, confirmed, gives the same.
    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    // Reset puts the image back but must leave the three fields alone; otherwise the second run
    // would use other values and the comparison would mean nothing.
    ASSERT_EQ(lower->value(), c.lower);
    ASSERT_EQ(upper->value(), c.upper < 0 ? maximum : c.upper);
    ASSERT_EQ(gain->value(), c.gain);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), result));
}

// Three edits times five ways give 15 tests. In UpperBelowLower an upper limit of 10 is typed
// while the lower one is 20, and the lower one is expected to follow down to 10. In LowerRaised 30
// stays below the maximum, so the upper limit does not move.
INSTANTIATE_TEST_SUITE_P(
    Run, TypedValue,
    ::testing::Combine(::testing::Values(TypedCase{"Gain100", "numGain", "100", 20, -1, 100},
                                         TypedCase{"UpperBelowLower", "numUpperLimit", "10", 10, 10, 0},
                                         TypedCase{"LowerRaised", "numLowerLimit", "30", 30, -1, 0}),
                       ::testing::Values(StartWay::mouse, StartWay::accessKey, StartWay::returnKey,
                                         StartWay::keypadEnter, StartWay::space)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + StartWayName(std::get<1>(info.param)); });

// Every pass announces its phase before its first count, so the bar is right
// from the start whatever kind of image the run before worked on.
struct KindChange {
    const char* name;
    bool firstMono;
};

class AfterAnotherKind : public RunTest, public ::testing::WithParamInterface<KindChange> { };

// The number of transforms changes from 2 to 6 or from 6 to 2 between the runs. A maximum or a
// phase kept from the first run would fail SoundProgress in the second.
TEST_P(AfterAnotherKind, ShowsTheRightProgressFromTheFirstCount)
{
    const bool firstMono = GetParam().firstMono;
    // Both images have the same size, so one goal serves both runs and the number of transforms is
    // the one thing that changes.
    auto image = [](bool mono) { return mono ? GreyNoise(128, 64, 5) : NoiseImage(128, 64, 5); };
    Load(image(firstMono), "first.png");
    ASSERT_TRUE(RunToCompletion());
    const int goal = FourierTransform::GetProgressGoalCount({128, 64});
    // Starting from 0 takes in every value since SetUp, which is right here because this is the
    // first run of the window.
    ASSERT_TRUE(SoundProgress(0, goal, firstMono ? 2 : 6));

    Load(image(!firstMono), "second.png");
    ASSERT_EQ(window->Intensity().mono != nullptr, !firstMono);
    const std::size_t from = values.size();
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(SoundProgress(from, goal, firstMono ? 6 : 2));
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Run, AfterAnotherKind,
                         ::testing::Values(KindChange{"ColourAfterMono", true}, KindChange{"MonoAfterColour", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stop

// When Stop is pressed: while the first transform runs, at the last count
// (the completion is about to be posted, or already is), or while the worker
// composes the result.
enum class StopAt { firstCount, lastCount, composing };

const char* StopAtName(StopAt at)
{
    switch (at) {
    case StopAt::firstCount: return "AtTheFirstCount";
    case StopAt::lastCount: return "AtTheLastCount";
    default: return "WhileComposing";
    }
}

class StopDuringARun : public RunTest, public ::testing::WithParamInterface<std::tuple<StopAt, bool>> { };

// A run is stopped at one of three moments and a new one is started at once. The window must be
// idle directly after Stop, must show nothing of the stopped pass, and must end with the same
// result as a run that nothing came before.
TEST_P(StopDuringARun, LeavesNothingAndExecRightAfterRunsAfresh)
{
    const auto [at, earlierRun] = GetParam();
    const QImage image = NoiseImage(1024, 1024, 7);
    Load(image, "big.png");
    if (earlierRun) {
        ASSERT_TRUE(RunToCompletion());
        Type(Field("numGain"), "300"); // so that this run's result differs from the earlier one
    }
    const QImage before = window->ProcessedBitmap().copy();
    // The cache key changes when another image is assigned, even one with equal pixels. It
    // therefore shows a needless reassignment, which comparing pixels would miss.
    const qint64 shownKey = Picture()->Image().cacheKey();
    const qint64 processedKey = window->ProcessedBitmap().cacheKey();
    const bool saveBefore = Save()->isEnabled();
    ASSERT_EQ(saveBefore, earlierRun);

    bool stopped = false;
    ::testing::AssertionResult idleAtOnce = ::testing::AssertionFailure() << "not stopped";
    std::size_t afterStop = 0;
    // Idle() is evaluated right after the click with no events processed in between, so the window
    // must go idle through the press itself and not when the worker reports its end.
    auto stop = [&] {
        QTest::mouseClick(Exec(), Qt::LeftButton);
        idleAtOnce = Idle();
        afterStop = values.size();
        stopped = true;
    };
    switch (at) {
    case StopAt::firstCount: onFirstCount = stop; break;
    case StopAt::lastCount:
        // The `stopped` test lets the click happen once. After Stop the same button is Exec again,
        // so a second click would start a new run.
        onValue = [&](int v) {
            if (!stopped && v == Bar()->maximum())
                stop();
        };
        break;
    // The gate is closed before the run starts, so the worker is sure to park in composition. Stop
    // is then pressed from the test body below and not from a hook.
    case StopAt::composing: CloseGate(); break;
    }
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_TRUE(Running());
    if (at == StopAt::composing) {
        // An earlier run has already composed once, so the call to wait for is the second one in
        // that case and the first one otherwise.
        ASSERT_TRUE(QTest::qWaitFor([&] { return composeCalls.load() == int(earlierRun) + 1; }, kWaitMs));
        // Stop comes before the gate opens, so it is pressed while the worker is still held in
        // composition.
        stop();
        OpenGate();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, kWaitMs));
    onValue = nullptr;
    EXPECT_TRUE(idleAtOnce);
    EXPECT_EQ(values.size(), afterStop) << "the bar moved after Stop";
    EXPECT_EQ(Save()->isEnabled(), saveBefore);

    // Exec at once, while the stopped pass may still be ending. Its late
    // messages arrive before any of the new pass, which begins only once the
    // stopped one has ended: none of them may change the window.
    int leaks = 0;
    // The new run must leave Save, the picture and the processed image as they were until it
    // completes, so a difference seen while it runs comes from the stopped pass. The IsRunning()
    // test leaves out what changes once the run has ended.
    onValue = [&](int) {
        if (window->IsRunning()
            && (Save()->isEnabled() != saveBefore || Picture()->Image().cacheKey() != shownKey
                || window->ProcessedBitmap().cacheKey() != processedKey))
            ++leaks;
    };
    const std::size_t from = values.size();
    QTest::mouseClick(Exec(), Qt::LeftButton);
    EXPECT_TRUE(Running());
    // Waits for the end of the run alone. Should it end with an error, the checks below say so,
    // where WaitForCompletion() could just time out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    onValue = nullptr;
    EXPECT_EQ(leaks, 0) << "the stopped pass changed the window during the next run";
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(Save()->isEnabled());
    EXPECT_TRUE(SoundProgress(from, FourierTransform::GetProgressGoalCount({1024, 1024}), 6));
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
    const QImage result = window->ProcessedBitmap().copy();
    EXPECT_FALSE(SamePixels(result, before)) << "the run after Stop changed nothing";

    // It gives what a run of its own gives.
    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    // Reset must bring back the loaded image first, so that the last run starts from the same
    // state as a first one.
    ASSERT_TRUE(SamePixels(window->ProcessedBitmap(), image));
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), result));
}

// Three moments, each with and without an earlier result, give six tests with names such as
// "WhileComposingAfterARun".
INSTANTIATE_TEST_SUITE_P(Run, StopDuringARun,
                         ::testing::Combine(::testing::Values(StopAt::firstCount, StopAt::lastCount, StopAt::composing),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(StopAtName(std::get<0>(info.param)))
                                    + (std::get<1>(info.param) ? "AfterARun" : "");
                         });

// ---- failures

struct PassFault {
    const char* name;
    // Replaces the composition on the worker. It may return a Failure or throw, and both must end
    // in the same error box.
    std::function<Failure()> compose;
    const char* shown; // what the error box must contain
};

class FailingPass : public RunTest, public ::testing::WithParamInterface<std::tuple<PassFault, bool>> { };

// The fault strikes on the worker, after the transforms. The window must show one error, keep the
// picture and Save as they were, and work again as soon as the fault is removed.
TEST_P(FailingPass, ShowsTheErrorLeavesTheWindowIdleAndLaterRunsWork)
{
    const auto& [fault, earlierRun] = GetParam();
    const QImage image = NoiseImage(96, 64, 11);
    Load(image, "image.png");
    if (earlierRun) {
        ASSERT_TRUE(RunToCompletion());
    }
    const QImage before = window->ProcessedBitmap().copy();
    const qint64 shownKey = Picture()->Image().cacheKey();
    const bool saveBefore = Save()->isEnabled();
    ASSERT_EQ(saveBefore, earlierRun);

    // Set while no pass runs, since the worker reads it without a lock.
    composeFault = fault.compose;
    QTest::mouseClick(Exec(), Qt::LeftButton);
    // WaitForCompletion() would not do here: without an earlier run Save stays off after the
    // failure, and the wait would run into its time limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    ASSERT_EQ(rec.errors.size(), 1u);
    // A partial match, because for std::bad_alloc the case fixes just the word "memory" and not
    // the whole text.
    EXPECT_TRUE(rec.errors[0].text.contains(QString::fromUtf8(fault.shown))) << rec.errors[0].text.toStdString();
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    EXPECT_EQ(rec.errors[0].parent, window.get());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(Save()->isEnabled(), saveBefore);
    EXPECT_EQ(Picture()->Image().cacheKey(), shownKey) << "the picture was assigned again";
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), before));

    composeFault = nullptr;
    ASSERT_TRUE(RunToCompletion());
    // Still the one error from before: the run without the fault must not add another.
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(Idle());
    // Compared with the loaded image and not with `before`. The gain has not changed, so after an
    // earlier run the new result may well equal `before`.
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), image));
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
}

// One returned message and three kinds of exception, each as the first run and after a completed
// one, give eight tests.
INSTANTIATE_TEST_SUITE_P(
    Run, FailingPass,
    ::testing::Combine(
        ::testing::Values(PassFault{"ComposeReturnsAMessage", [] { return Failure("1903:Composition failed."); },
                                    "1903:Composition failed."},
                          PassFault{"ComposeRunsOutOfMemory", []() -> Failure { throw std::bad_alloc(); }, "memory"},
                          PassFault{"ComposeThrows", []() -> Failure { throw std::runtime_error("1904:disk on fire"); },
                                    "1904:disk on fire"},
                          PassFault{"ComposeThrowsQelException",
                                    []() -> Failure { throw QelException("1905:bad channel"); }, "1905:bad channel"}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "AfterARun" : "");
    });

// The apply step on the UI thread fails: the error box, the stop path, Save
// as it was and the picture untouched; the next run works.
class FailingApply : public RunTest, public ::testing::WithParamInterface<bool> { };

// Here the worker's pass succeeds and the failure comes when the result is taken over, so a window
// that enables Save or swaps the picture too early would be caught.
TEST_P(FailingApply, ShowsTheErrorAndKeepsThePicture)
{
    const bool earlierRun = GetParam();
    const QImage image = NoiseImage(96, 64, 41);
    Load(image, "image.png");
    if (earlierRun) {
        ASSERT_TRUE(RunToCompletion());
        // The new gain makes the later result differ from the earlier one, so the final comparison
        // with `before` can tell whether the last run took effect.
        Type(Field("numGain"), "300");
    }
    const QImage before = window->ProcessedBitmap().copy();
    const qint64 shownKey = Picture()->Image().cacheKey();
    ASSERT_EQ(Save()->isEnabled(), earlierRun);

    applyFault = [] { return Failure("1906:The result could not be shown."); };
    QTest::mouseClick(Exec(), Qt::LeftButton);
    // As in FailingPass, Save may rightly stay off, so just the end of the run is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].text, "1906:The result could not be shown.");
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    EXPECT_EQ(rec.errors[0].parent, window.get());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(Save()->isEnabled(), earlierRun) << "the failed run changed Save";
    EXPECT_EQ(Picture()->Image().cacheKey(), shownKey) << "the picture was assigned again";
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), before));

    applyFault = nullptr;
    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(Idle());
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), before));
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
}

INSTANTIATE_TEST_SUITE_P(Run, FailingApply, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterARun" : "FirstRun"; });

// An image whose intensity images could not be made is never processed with
// the channels of the image before it, also at the same size; the next load
// that gives them makes runs work again. At gain 100 a run gives back the
// image whose channels it took.
TEST_F(RunTest, ImageWithoutItsOwnChannelsIsRefusedUntilALoadGivesThem)
{
    // Equal sizes matter: channels left over from the first image would fit the second one, and no
    // size check would notice them.
    const QImage first = NoiseImage(64, 48, 42), second = NoiseImage(64, 48, 43);
    Load(first, "first.png");
    Type(Field("numGain"), "100");
    ASSERT_TRUE(RunToCompletion());
    // Confirms that gain 100 reproduces the image, which the last comparisons of this test rest
    // on.
    ASSERT_TRUE(SamePixels(window->ProcessedBitmap(), first));

    extractionFails = true;
    Load(second, "second.png");
    extractionFails = false;
    // The run button stays enabled; the refusal comes when it is pressed, together with an error
    // box.
    ASSERT_TRUE(Exec()->isEnabled());
    const int passes = composeCalls.load();
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors[0].text.contains("cannot be processed")) << rec.errors[0].text.toStdString();
    EXPECT_TRUE(Idle());
    // The one start is that of the first image's run, so the refusal has to come before the worker
    // is started.
    EXPECT_EQ(startCalls, 1) << "a run was started";
    // Handles whatever the press may have queued, so that a run started late would have its chance
    // to show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(composeCalls.load(), passes);
    EXPECT_TRUE(SamePixels(Picture()->Image(), second));
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), second));

    // Load() asserts that there are no errors, so the expected one has to be removed first.
    rec.errors.clear();
    Load(second, "again.png");
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(rec.errors.empty());
    // With gain 100 the result equals the image that gave the channels. Leftover channels would
    // therefore show the first image here.
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), second)) << "the run took another image's channels";
    EXPECT_TRUE(SamePixels(Picture()->Image(), second));
}

TEST_F(RunTest, StartThrowingShowsItsMessageAndStaysIdle)
{
    Load(NoiseImage(64, 64, 12), "image.png");
    startFailures = 1;
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].text, kStartFailure);
    EXPECT_TRUE(Idle());
    // No run has ever completed in this window, so Save must still be off.
    EXPECT_FALSE(Save()->isEnabled());

    ASSERT_TRUE(RunToCompletion());
    // The failed start threw before the real seam was called, so no pass came from it.
    EXPECT_EQ(composeCalls.load(), 1) << "only the second press ran a pass";
    EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(RunTest, StopThrowingShowsItsMessageAndGoesIdleAllTheSame)
{
    Load(NoiseImage(512, 512, 13), "image.png");
    stopFailures = 1;
    bool pressed = false;
    ::testing::AssertionResult idleAtOnce = ::testing::AssertionFailure() << "not pressed";
    // Pressed from inside the first count, when the pass is surely under way. The stop seam throws
    // during this click, and the window must be idle when the click returns.
    onFirstCount = [&] {
        QTest::mouseClick(Exec(), Qt::LeftButton);
        idleAtOnce = Idle();
        pressed = true;
    };
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pressed; }, kWaitMs));
    EXPECT_TRUE(idleAtOnce);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].text, kStopFailure);

    // The worker was never told to stop: its pass ends normally, and its
    // completion leaves the window idle.
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(rec.errors.size(), 1u);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(RunTest, NotEnoughMemoryRefusesTheRunWithTheSizes)
{
    Load(NoiseImage(1024, 1024, 14), "image.png");
    // 1 << 20 is 1,048,576, which is as many as the image has pixels (1024 x 1024), so a run with
    // six transforms cannot fit.
    memoryAnswer = std::uint64_t(1) << 20;
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_EQ(rec.errors.size(), 1u);
    const QString text = rec.errors[0].text;
    EXPECT_TRUE(text.contains("Not enough memory")) << text.toStdString();
    // Looks for at least two sizes, such as "12.5 MiB" or "3 GB": a number, a space and a unit.
    // One size alone would not let the user compare.
    EXPECT_GE(text.count(QRegularExpression(R"(\d+(\.\d+)? [KMG]i?B)")), 2) << text.toStdString();
    EXPECT_TRUE(Idle());
    // The refusal must come before the worker is started, not as an error from the pass.
    EXPECT_EQ(startCalls, 0);

    memoryAnswer.reset();
    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(rec.errors.size(), 1u);
}

// ---- what stays available during a run

// Save pressed during the next run writes the result shown when it was
// pressed, also when that run completes while the save dialog is open.
class SaveDuringTheNextRun : public RunTest, public ::testing::WithParamInterface<bool> { };

// Save is pressed at the first count of a second run with another gain. The file must hold the
// first result, even when the second one replaces it on screen before the dialog answers.
TEST_P(SaveDuringTheNextRun, WritesTheEarlierResult)
{
    const bool completesWhileAsking = GetParam();
    Load(NoiseImage(512, 512, 15), "image.png");
    ASSERT_TRUE(RunToCompletion());
    const QImage earlier = window->ProcessedBitmap().copy();
    Type(Field("numGain"), "300");

    rec.saveAnswer = files.filePath("during.png");
    rec.saveSelectedFilter = "PNG (*.png)";
    // The hook processes events until the run has ended and then returns, so the file name arrives
    // after the new result has been taken over.
    if (completesWhileAsking)
        whileSaveDialogIsOpen = [&] { EXPECT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs)); };
    bool saved = false, enabledDuringRun = false;
    // In the dialog case this hook does not return until the second run is over, since the click
    // waits inside the save dialog.
    onFirstCount = [&] {
        enabledDuringRun = window->IsRunning() && Save()->isEnabled();
        QTest::mouseClick(Save(), Qt::LeftButton);
        saved = true;
    };
    QTest::mouseClick(Exec(), Qt::LeftButton);
    EXPECT_TRUE(Save()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved; }, kWaitMs));
    EXPECT_TRUE(enabledDuringRun);
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_TRUE(rec.errors.empty());

    // The file is read back from disk, so the comparison covers what was really written and not an
    // image in memory.
    const QImage written(rec.saveAnswer);
    ASSERT_FALSE(written.isNull());
    EXPECT_TRUE(SamePixels(written, earlier));
    // Without this the test could pass with either result in the file, because both would have the
    // same pixels.
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), earlier)) << "the second run used the new gain";
}

INSTANTIATE_TEST_SUITE_P(Run, SaveDuringTheNextRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RunCompletesWhileTheDialogIsOpen" : "Plain"; });

// The menu command and a drag and drop are all tried at the first count and must do nothing.
// Afterwards the same actions must work, which shows that it was the run that held them back.
TEST_F(RunTest, LoadingWaitsForTheEndOfTheRun)
{
    const QImage image = NoiseImage(512, 512, 16);
    Load(image, "image.png");
    const QString other = Write(NoiseImage(32, 32, 17), "other.png");
    const QString third = Write(NoiseImage(24, 24, 18), "third.png");
    rec.openAnswer = other;
    rec.openFilters.clear();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(third)});
    // The events are sent straight to the picture, as no real drag takes place. A new event is
    // built at each call, so its accepted state comes from that call alone.
    auto enter = [&] {
        QDragEnterEvent e(Picture()->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Picture(), &e);
        return e.isAccepted();
    };
    auto drop = [&] {
        QDropEvent e(QPointF(Picture()->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Picture(), &e);
    };

    // dragTaken starts as true, so the check below fails if the drag was never tried.
    bool tried = false, dragTaken = true;
    onFirstCount = [&] {
        Action("itmLoadImageFile")->trigger();
        dragTaken = enter();
        // Dropped even though the drag was refused, so the drop handler has to refuse by itself as
        // well.
        drop();
        tried = true;
    };
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tried; }, kWaitMs));
    EXPECT_TRUE(rec.openFilters.isEmpty()) << "the open dialog was shown during a run";
    EXPECT_FALSE(dragTaken);
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), image));
    ASSERT_TRUE(WaitForCompletion());
    // Checked again after the run: the refused loads must be forgotten, not kept back and carried
    // out at the end.
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), image));

    Action("itmLoadImageFile")->trigger();
    EXPECT_EQ(rec.openFilters.size(), 1);
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), QImage(other)));
    EXPECT_TRUE(enter());
    drop();
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), QImage(third)));
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(RunTest, WindowAnswersWhileTheWorkerIsBusy)
{
    Load(NoiseImage(256, 256, 19), "image.png");
    // With the worker parked at the gate the run cannot end, so a slow machine cannot turn this
    // into a test of an idle window.
    CloseGate();
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return composeCalls.load() == 1; }, kWaitMs));
    ASSERT_TRUE(Running());

    int paints = 0;
    // Counts paint events on their way to the picture. Returning false lets them go on, so the
    // picture is still painted as usual.
    struct PaintCounter : QObject {
        int& n;
        explicit PaintCounter(int& count) : n(count) { }
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++n;
            return false;
        }
    } counter(paints);
    Picture()->installEventFilter(&counter);
    const QSize pictureBefore = Picture()->size();
    window->resize(window->width() + 120, window->height() + 80);
    // Both conditions are needed: the new size shows that the layout was done, the paint that the
    // event loop serves the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Picture()->size() != pictureBefore && paints > 0; }, kWaitMs));
    Picture()->removeEventFilter(&counter);

    auto* file = Find<QMenu>("itmFile");
    // popup() returns at once, whereas exec() would block the test in the menu's own loop.
    file->popup(window->mapToGlobal(QPoint(0, 0)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, kWaitMs));
    file->close();
    EXPECT_TRUE(Running());

    OpenGate();
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_TRUE(rec.errors.empty());
}

// ---- closing

enum class CloseWay { closeBox, exitMenu, altF4, closeBoxAtTheLastCount };

class ClosingDuringARun : public RunTest, public ::testing::WithParamInterface<CloseWay> { };

// The window is closed in four ways while a pass runs. It must disappear, ask its worker to stop
// and show no error, and nothing the worker left behind may reach it later.
TEST_P(ClosingDuringARun, ClosesAndEndsTheWorker)
{
    const CloseWay way = GetParam();
    // The large image and the artifact option, which doubles the grid, make the run long. The
    // assertions before closing still check that it has not ended early.
    Load(Gradient(2048, 2048), "large.bmp");
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    if (way == CloseWay::closeBoxAtTheLastCount) {
        // The worker then composes, or waits for its completion to be handled.
        onValue = [&](int v) {
            // The visibility test keeps the window from being closed a second time.
            if (v == Bar()->maximum() && window->isVisible())
                window->close();
        };
    }
    QTest::mouseClick(Exec(), Qt::LeftButton);
    ASSERT_TRUE(Running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Bar()->value() > 0; }, kWaitMs));

    switch (way) {
    case CloseWay::closeBox:
        // Without this, a run that had already finished would make the test pass without testing a
        // close during a run.
        ASSERT_TRUE(window->IsRunning()) << "the run ended before the window could be closed";
        window->close();
        break;
    case CloseWay::exitMenu:
        ASSERT_TRUE(window->IsRunning()) << "the run ended before the window could be closed";
        Action("itmExit")->trigger();
        break;
    case CloseWay::altF4:
        ASSERT_TRUE(window->IsRunning()) << "the run ended before the window could be closed";
        QTest::keyClick(window.get(), Qt::Key_F4, Qt::AltModifier);
        break;
    case CloseWay::closeBoxAtTheLastCount:
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
        onValue = nullptr;
        // A completion queued around the closing is delivered here. Save has never been on in this
        // window, so it would come on if the completion were handled.
        QCoreApplication::processEvents();
        EXPECT_FALSE(Save()->isEnabled()) << "the completion was handled after closing";
        break;
    }
    EXPECT_FALSE(window->isVisible());
    // The thread object must outlast the closing and live until the window is destroyed, or its
    // stop request could not be read here.
    ASSERT_NE(window->ExecThread(), nullptr);
    EXPECT_TRUE(window->ExecThread()->IsStopRequested()) << "the worker was not terminated";
    EXPECT_TRUE(rec.errors.empty());
    // Destroyed inside the test, so that the events left over are processed after the window has
    // gone.
    window.reset();
    QCoreApplication::processEvents(); // anything the worker left queued finds no window
}

INSTANTIATE_TEST_SUITE_P(Run, ClosingDuringARun,
                         ::testing::Values(CloseWay::closeBox, CloseWay::exitMenu, CloseWay::altF4,
                                           CloseWay::closeBoxAtTheLastCount),
                         [](const auto& info) {
                             switch (info.param) {
                             case CloseWay::closeBox: return "Close";
                             case CloseWay::exitMenu: return "ExitMenu";
                             case CloseWay::altF4: return "AltF4";
                             default: return "CloseAtTheLastCount";
                             }
                         });

} // namespace
