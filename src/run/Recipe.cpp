/*
 * Turns a filter recipe into JSON and back, into band settings and into a digest. Writing and
 * reading share one set of keys and name tables, so a field added on one side has to be added on
 * the other. Saving and the digest both go through RecipeToJson, and loading goes through
 * RecipeFromJson, so the text form is decided in one place. The reader fills a Recipe of its own
 * and hands it over after the last check. Errors come back as a message in a Failure; an empty one
 * means success.
 */
#include "Recipe.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Qel::Application {

using Qel::Common::Failure;

namespace {

// The file's keys, one table for writing and reading.
constexpr char kFormatKey[] = "format";
constexpr char kFormatName[] = "spectrel-recipe";
constexpr char kVersionKey[] = "version";
constexpr char kLowerKey[] = "lower";
constexpr char kUpperKey[] = "upper";
constexpr char kGainKey[] = "gain";
constexpr char kShapeKey[] = "shape";
constexpr char kReduceArtifactKey[] = "reduceArtifact";
constexpr char kEdgeKey[] = "edge"; // from version 2, as kEdgeOrderKey
constexpr char kEdgeOrderKey[] = "edgeOrder"; // with the Butterworth edge only
constexpr char kNotchesKey[] = "notches"; // from version 3, as kLinesKey
constexpr char kLinesKey[] = "lines";
constexpr char kDetectKey[] = "detectNotches"; // the threshold in dB
constexpr char kDepthKey[] = "depth"; // from version 4

// The writers index these tables with the enumerator's value and the readers cast the found index
// back to the enumerator, so the names have to stand in the enumerators' order: "square" at index
// 1 is BandShape::square. Reordering them would change the meaning of recipes already saved.
constexpr const char* kShapeNames[] = {"circle", "square"}; // by BandShape
constexpr const char* kEdgeNames[] = {"hard", "gaussian", "butterworth"}; // by BandEdge
constexpr const char* kProfileNames[] = {"hard", "gaussian", "butterworth"}; // by NotchProfile
constexpr const char* kAxisNames[] = {"h", "v"}; // by LineAxis

// The order is left out for the other profiles because NotchFromJson refuses a notch that carries
// an order without the Butterworth profile.
QJsonObject NotchToJson(const Notch& n)
{
    QJsonObject o{{"x", n.x},
                  {"y", n.y},
                  {"radius", n.radius},
                  {"profile", kProfileNames[static_cast<int>(n.profile)]},
                  {"gain", n.gainPercent},
                  {"enabled", n.enabled}};
    if (n.profile == NotchProfile::Butterworth)
        o["order"] = n.order;
    return o;
}

QJsonObject LineToJson(const LineNotch& l)
{
    return QJsonObject{{"axis", kAxisNames[static_cast<int>(l.axis)]},
                       {"from", l.from},
                       {"to", l.to},
                       {"halfWidth", l.halfWidth},
                       {"gain", l.gainPercent},
                       {"enabled", l.enabled}};
}

// The number under `key` of `o`, finite and within [low, high]; none otherwise.
std::optional<double> NumberIn(const QJsonObject& o, const char* key, double low, double high)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < low || v.toDouble() > high)
        return std::nullopt;
    return v.toDouble();
}

// Gives the index of the text under `key` in the table, for the caller to cast to its enumerator.
// The comparison is exact, case included, and a value that is not a string matches none of the
// names.
template <std::size_t n> std::optional<int> NameIn(const QJsonObject& o, const char* key, const char* const (&names)[n])
{
    const QString value = o.value(QLatin1String(key)).toString();
    for (std::size_t i = 0; i < n; ++i)
        if (value == QLatin1String(names[i]))
            return static_cast<int>(i);
    return std::nullopt;
}

// Tells only that no foreign key is present; whether the needed ones are there is for the caller
// to test. It keeps a misspelt key from being dropped in silence.
bool OnlyKeys(const QJsonObject& o, std::initializer_list<const char*> keys)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == QLatin1String(k); }))
            return false;
    return true;
}

// Every field but the order is required, and one bad field refuses the whole notch. An absent
// order leaves the default of Notch.
std::optional<Notch> NotchFromJson(const QJsonValue& value)
{
    const QJsonObject o = value.toObject();
    if (!value.isObject() || !OnlyKeys(o, {"x", "y", "radius", "profile", "order", "gain", "enabled"}))
        return std::nullopt;
    const auto x = NumberIn(o, "x", -1e6, 1e6), y = NumberIn(o, "y", -1e6, 1e6);
    const auto radius = NumberIn(o, "radius", 0.0, 1e6);
    const auto gain = NumberIn(o, "gain", kGainRange.Lower(), kGainRange.Upper());
    const auto profile = NameIn(o, "profile", kProfileNames);
    if (!x || !y || !radius || !gain || !profile || !o.value("enabled").isBool())
        return std::nullopt;
    Notch n{.x = *x,
            .y = *y,
            .radius = *radius,
            .profile = static_cast<NotchProfile>(*profile),
            .gainPercent = *gain,
            .enabled = o.value("enabled").toBool()};
    // An order is taken only when it is whole, within kButterworthOrders and beside the
    // Butterworth profile; 2.5 differs from its floor and fails. NumberIn has bounded it before
    // the cast to int.
    if (o.contains("order")) {
        const auto order = NumberIn(o, "order", kButterworthOrders.Lower(), kButterworthOrders.Upper());
        if (!order || *order != std::floor(*order) || n.profile != NotchProfile::Butterworth)
            return std::nullopt;
        n.order = static_cast<int>(*order);
    }
    return n;
}

std::optional<LineNotch> LineFromJson(const QJsonValue& value)
{
    const QJsonObject o = value.toObject();
    if (!value.isObject() || !OnlyKeys(o, {"axis", "from", "to", "halfWidth", "gain", "enabled"}))
        return std::nullopt;
    const auto axis = NameIn(o, "axis", kAxisNames);
    const auto from = NumberIn(o, "from", 0.0, 1e6), to = NumberIn(o, "to", 0.0, 1e6);
    const auto halfWidth = NumberIn(o, "halfWidth", 0.0, 1e6);
    const auto gain = NumberIn(o, "gain", kGainRange.Lower(), kGainRange.Upper());
    // The sequence of these tests matters: `from` and `to` are known to hold numbers before they
    // are compared. Equal ends pass, so a line from 5 to 5 is accepted.
    if (!axis || !from || !to || *from > *to || !halfWidth || !gain || !o.value("enabled").isBool())
        return std::nullopt;
    return LineNotch{.axis = static_cast<LineAxis>(*axis),
                     .from = *from,
                     .to = *to,
                     .halfWidth = *halfWidth,
                     .gainPercent = *gain,
                     .enabled = o.value("enabled").toBool()};
}

std::string Text(const QString& s) { return s.toStdString(); }

} // namespace

// Carries neither the limits, the detection threshold nor the depth: a caller has to pass those on
// by other means. The notches are the recipe's own, so detected ones are not among them.
BandSettings BandSettingsOf(const Recipe& recipe, int sourceWidth, int sourceHeight)
{
    return {.gainPercent = recipe.gainPercent,
            .reduceArtifact = recipe.reduceArtifact,
            .circle = recipe.shape == BandShape::circle,
            .sourceWidth = sourceWidth,
            .sourceHeight = sourceHeight,
            .edge = recipe.edge,
            .butterworthOrder = recipe.butterworthOrder,
            .notches = recipe.notches,
            .lines = recipe.lines};
}

QByteArray RecipeToJson(const Recipe& recipe)
{
    QJsonObject o;
    o[kFormatKey] = kFormatName;
    // The edge came with version 2, the notches and lines with version 3, the depth with 4.
    const bool notched = !recipe.notches.empty() || !recipe.lines.empty() || recipe.detectNotchesDb;
    const bool deepened = recipe.depth != Qel::Image::OutputDepth::same;
    // The newest feature in use decides, so the tests run from the newest down: depth 16 gives 4
    // whatever else is set, one notch with a Gaussian edge gives 3, that edge alone gives 2, and a
    // plain recipe gives 1.
    o[kVersionKey] = deepened ? 4 : notched ? 3 : recipe.edge == BandEdge::hard ? 1 : 2;
    // An absent limit stays absent in the file rather than being written as a number, because its
    // default depends on the image the recipe meets later.
    if (recipe.lowerLimit)
        o[kLowerKey] = *recipe.lowerLimit;
    if (recipe.upperLimit)
        o[kUpperKey] = *recipe.upperLimit;
    o[kGainKey] = recipe.gainPercent;
    o[kShapeKey] = kShapeNames[static_cast<int>(recipe.shape)];
    o[kReduceArtifactKey] = recipe.reduceArtifact;
    if (recipe.edge != BandEdge::hard)
        o[kEdgeKey] = kEdgeNames[static_cast<int>(recipe.edge)];
    // With another edge the order is dropped, since the reader refuses it there. Two recipes that
    // differ only in such an unused order therefore give the same bytes and the same digest.
    if (recipe.edge == BandEdge::butterworth)
        o[kEdgeOrderKey] = recipe.butterworthOrder;
    if (!recipe.notches.empty()) {
        QJsonArray notches;
        for (const Notch& n : recipe.notches)
            notches.append(NotchToJson(n));
        o[kNotchesKey] = notches;
    }
    if (recipe.detectNotchesDb)
        o[kDetectKey] = *recipe.detectNotchesDb;
    if (!recipe.lines.empty()) {
        QJsonArray lines;
        for (const LineNotch& l : recipe.lines)
            lines.append(LineToJson(l));
        o[kLinesKey] = lines;
    }
    if (deepened)
        o[kDepthKey] = kDepthNames[static_cast<int>(recipe.depth)];
    // Qt keeps an object's keys sorted, so equal recipes give equal bytes.
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Checks in three stages: that the document is a recipe of a known version, then each field by
// itself, then the rules that join two fields. The first failure ends the reading.
Failure RecipeFromJson(const QByteArray& json, Recipe& out)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (document.isNull())
        return Text(QStringLiteral("This is not a recipe: %1 at byte %2.").arg(error.errorString()).arg(error.offset));
    if (!document.isObject() || document.object().value(kFormatKey).toString() != QLatin1String(kFormatName))
        return Text(QStringLiteral("This is not a recipe: it does not say \"%1\": \"%2\".")
                        .arg(QLatin1String(kFormatKey), QLatin1String(kFormatName)));
    const QJsonObject o = document.object();

    const QJsonValue version = o.value(kVersionKey);
    if (!version.isDouble() || version.toDouble() != std::floor(version.toDouble()) || version.toDouble() < 1)
        return Text(QStringLiteral("The recipe's \"%1\" is not a whole number from 1.").arg(kVersionKey));
    // Tested before the fields, so that a file from a newer program is reported by its version and
    // not by the first field unknown here.
    if (version.toDouble() > kRecipeVersion)
        return Text(QStringLiteral("The recipe is of version %1, newer than this program reads (up to %2).")
                        .arg(version.toDouble())
                        .arg(kRecipeVersion));

    Recipe r;
    // The loop follows the keys the file has, not those it could have, so a field that is absent
    // keeps the default of Recipe.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        auto wrong = [&](const QString& what) {
            return Failure(Text(QStringLiteral("The recipe's \"%1\" is %2.").arg(key, what)));
        };
        if (key == QLatin1String(kFormatKey) || key == QLatin1String(kVersionKey)) {
            continue;
        } else if (key == QLatin1String(kLowerKey) || key == QLatin1String(kUpperKey)) {
            // Only the lower bound can be tested here: the largest order depends on the image, so
            // a limit above it is left to PrepareRun and its LimitPolicy.
            if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < 0)
                return wrong(QStringLiteral("not a harmonic order (a number from 0)"));
            (key == QLatin1String(kLowerKey) ? r.lowerLimit : r.upperLimit) = value.toDouble();
        } else if (key == QLatin1String(kGainKey)) {
            if (!value.isDouble()
                || !(value.toDouble() >= kGainRange.Lower() && value.toDouble() <= kGainRange.Upper()))
                return wrong(
                    QStringLiteral("not a gain from %1 to %2 %").arg(kGainRange.Lower()).arg(kGainRange.Upper()));
            r.gainPercent = value.toDouble();
        } else if (key == QLatin1String(kShapeKey)) {
            if (value.toString() == QLatin1String(kShapeNames[0]))
                r.shape = BandShape::circle;
            else if (value.toString() == QLatin1String(kShapeNames[1]))
                r.shape = BandShape::square;
            else
                return wrong(QStringLiteral("neither \"circle\" nor \"square\""));
        } else if (key == QLatin1String(kReduceArtifactKey)) {
            if (!value.isBool())
                return wrong(QStringLiteral("neither true nor false"));
            r.reduceArtifact = value.toBool();
        } else if (key == QLatin1String(kEdgeKey)) {
            const auto name = std::find_if(std::begin(kEdgeNames), std::end(kEdgeNames),
                                           [&](const char* n) { return value.toString() == QLatin1String(n); });
            if (name == std::end(kEdgeNames))
                return wrong(QStringLiteral("none of \"hard\", \"gaussian\" and \"butterworth\""));
            r.edge = static_cast<BandEdge>(name - std::begin(kEdgeNames));
        } else if (key == QLatin1String(kEdgeOrderKey)) {
            const double order = value.toDouble();
            if (!value.isDouble() || order != std::floor(order) || !kButterworthOrders.Contains((int)order))
                return wrong(QStringLiteral("not a whole number from %1 to %2")
                                 .arg(kButterworthOrders.Lower())
                                 .arg(kButterworthOrders.Upper()));
            r.butterworthOrder = (int)order;
        } else if (key == QLatin1String(kDetectKey)) {
            if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() <= 0)
                return wrong(QStringLiteral("not a threshold in dB above 0"));
            r.detectNotchesDb = value.toDouble();
        } else if (key == QLatin1String(kDepthKey)) {
            const std::optional<int> depth = NameIn(o, kDepthKey, kDepthNames);
            if (!depth)
                return wrong(QStringLiteral("none of \"same\", \"8\", \"16\" and \"float\""));
            r.depth = static_cast<Qel::Image::OutputDepth>(*depth);
        } else if (key == QLatin1String(kNotchesKey) || key == QLatin1String(kLinesKey)) {
            const bool notches = key == QLatin1String(kNotchesKey);
            if (!value.isArray())
                return wrong(QStringLiteral("not a list"));
            const QJsonArray list = value.toArray();
            for (qsizetype i = 0; i < list.size(); ++i) {
                const auto item = QString::number(i + 1);
                if (notches) {
                    const std::optional<Notch> n = NotchFromJson(list[i]);
                    if (!n)
                        return wrong(QStringLiteral("a list whose notch %1 is not one (x, y, radius from 0, profile "
                                                    "hard, gaussian or butterworth with its order, gain, enabled)")
                                         .arg(item));
                    r.notches.push_back(*n);
                } else {
                    const std::optional<LineNotch> l = LineFromJson(list[i]);
                    if (!l)
                        return wrong(QStringLiteral("a list whose line %1 is not one (axis h or v, from up to to, "
                                                    "halfWidth, gain, enabled)")
                                         .arg(item));
                    r.lines.push_back(*l);
                }
            }
        } else {
            // A field this version does not know would be silently lost.
            return Text(QStringLiteral("The recipe has a field \"%1\" that version %2 does not know.")
                            .arg(key)
                            .arg(kRecipeVersion));
        }
    }
    // Waits until the loop is done, since both limits are needed. Equal limits pass, and with one
    // limit absent there is nothing to compare: a lower of 30 alone is accepted, as only an
    // image's maximum can tell whether it is too high.
    if (r.lowerLimit && r.upperLimit && *r.lowerLimit > *r.upperLimit)
        return Text(QStringLiteral("The recipe's \"lower\" is above its \"upper\"."));
    // Looks for the key itself because r.butterworthOrder holds a value either way and cannot tell
    // whether the file gave one.
    if (o.contains(kEdgeOrderKey) && r.edge != BandEdge::butterworth)
        return Text(QStringLiteral("The recipe's \"edgeOrder\" goes with the \"butterworth\" edge only."));
    if (r.edge != BandEdge::hard && r.shape == BandShape::square)
        return Text(QStringLiteral("The recipe's edge \"%1\" is soft, and the square shape takes only the hard edge.")
                        .arg(kEdgeNames[static_cast<int>(r.edge)]));
    // The only write to `out`, after the last return with a message, which keeps the caller's
    // recipe intact on a failure.
    out = r;
    return std::nullopt;
}

Failure LoadRecipeFile(const QString& path, Recipe& out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Text(QStringLiteral("Cannot read the recipe \"%1\": %2").arg(path, file.errorString()));
    // A recipe is a few hundred bytes; a large file is not one.
    constexpr qint64 kLargest = 1 << 20;
    if (file.size() > kLargest)
        return Text(QStringLiteral("Cannot read the recipe \"%1\": it is larger than a recipe can be.").arg(path));
    // The read has a bound of its own, so that a file that grows after the size test cannot fill
    // the memory.
    const QByteArray bytes = file.read(kLargest + 1);
    if (const Failure failure = RecipeFromJson(bytes, out))
        return Text(QStringLiteral("Cannot read the recipe \"%1\": %2").arg(path, QString::fromStdString(*failure)));
    return std::nullopt;
}

Failure SaveRecipeFile(const QString& path, const Recipe& recipe)
{
    // QSaveFile writes to a temporary file and puts it in the place of `path` only at commit, so
    // an early return leaves an existing recipe untouched.
    QSaveFile file(path);
    const QByteArray bytes = RecipeToJson(recipe);
    // The three steps run in this order and stop at the first that fails; a short write counts as
    // a failure, so a truncated recipe is not committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return Text(QStringLiteral("Cannot write the recipe \"%1\": %2").arg(path, file.errorString()));
    return std::nullopt;
}

// Rests on RecipeToJson giving the same bytes for the same recipe. A new field therefore has to be
// left out of the JSON at its default, or the digests of existing recipes change. The result is 64
// hex digits, two for each of the 32 bytes.
std::string RecipeDigest(const Recipe& recipe)
{
    return QCryptographicHash::hash(RecipeToJson(recipe), QCryptographicHash::Sha256).toHex().toStdString();
}

} // namespace Qel::Application
