// The window state walked table entry by table entry: each is a typed property
// of the state with its own change signal, starts at the table's value and
// signals only a change; the markup names no property the table lacks and
// binds every value the table says the UI computes.
#include <QDirIterator>
#include <QMetaProperty>
#include <QSignalSpy>
#include <set>

#include "main_window_state.h"
#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// A value other than `v` of the same type.
bool other_than(bool v) { return !v; }
int other_than(int v) { return v + 1; }
float other_than(float v) { return v + 1.5f; }
QString other_than(const QString& v) { return v + QStringLiteral("+"); }
QJsonObject other_than(QJsonObject v) {
    v.insert(QStringLiteral("other"), 1);
    return v;
}
QList<float> other_than(QList<float> v) {
    v.push_back(2.5f);
    return v;
}
QImage other_than(const QImage& v) {
    QImage image(v.width() + 1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::blue);
    return image;
}

std::set<QString> table_names(bool with_models) {
    std::set<QString> names;
#define NAME(type, name, qml, ...) names.insert(QStringLiteral(#qml));
    QUILLET_MAIN_WINDOW_PROPERTIES(NAME)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(NAME)
    if (with_models) {
        QUILLET_MAIN_WINDOW_MODELS(NAME)
    }
#undef NAME
    return names;
}

// Every markup file of the module, by its resource path.
std::vector<std::pair<QString, QString>> markup_files() {
    std::vector<std::pair<QString, QString>> files;
    QDirIterator it(QStringLiteral(":/Quillet/Ui"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        files.emplace_back(path, QString::fromUtf8(f.readAll()));
    }
    return files;
}

int line_of(const QString& text, qsizetype at) { return static_cast<int>(text.left(at).count('\n')) + 1; }

TEST_F(WindowTest, EveryTableEntryIsATypedPropertyWithItsOwnSignal) {
    const QMetaObject* meta = w->state()->metaObject();
    ASSERT_EQ(meta, &MainWindowState::staticMetaObject);
    std::set<QByteArray> signals_seen;
    const auto check = [&](const char* qml, QMetaType type, bool writable) {
        SCOPED_TRACE(qml);
        const int index = meta->indexOfProperty(qml);
        ASSERT_GE(index, meta->propertyOffset());
        const QMetaProperty p = meta->property(index);
        EXPECT_EQ(p.metaType(), type) << p.typeName();
        EXPECT_EQ(p.isWritable(), writable);
        if (!writable) return;
        ASSERT_TRUE(p.hasNotifySignal());
        EXPECT_EQ(p.notifySignal().name(), QByteArray(qml) + "Changed");
        EXPECT_TRUE(signals_seen.insert(p.notifySignal().methodSignature()).second);
    };
#define CHECK(type, name, qml, ...) check(#qml, QMetaType::fromType<type>(), true);
    QUILLET_MAIN_WINDOW_PROPERTIES(CHECK)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(CHECK)
#undef CHECK
#define CHECK_MODEL(Row, name, qml) check(#qml, QMetaType::fromType<RowModel*>(), false);
    QUILLET_MAIN_WINDOW_MODELS(CHECK_MODEL)
#undef CHECK_MODEL
    // Nothing beside the table.
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(table_names(true).size()));
}

TEST_F(WindowTest, EveryPropertyStartsAtItsTableValueAndSignalsOnlyAChange) {
    QObject* state = w->state();
    const auto spy_of = [&](const char* qml) {
        const QMetaObject* meta = state->metaObject();
        return std::make_unique<QSignalSpy>(state, meta->property(meta->indexOfProperty(qml)).notifySignal());
    };
#define CHECK(type, name, qml, initial)                          \
    {                                                            \
        SCOPED_TRACE(#qml);                                      \
        const type expected = initial;                           \
        EXPECT_EQ(w->name(), expected);                          \
        const auto spy = spy_of(#qml);                           \
        w->set_##name(w->name());                                \
        EXPECT_EQ(spy->count(), 0);                              \
        const type changed = other_than(expected);               \
        w->set_##name(changed);                                  \
        EXPECT_EQ(w->name(), changed);                           \
        EXPECT_EQ(state->property(#qml).value<type>(), changed); \
        w->set_##name(changed);                                  \
        EXPECT_EQ(spy->count(), 1);                              \
    }
    QUILLET_MAIN_WINDOW_PROPERTIES(CHECK)
#undef CHECK
}

// A misspelt name in the markup reads `undefined` without a word: here it fails.
TEST_F(WindowTest, TheMarkupNamesNoStatePropertyTheTableLacks) {
    const std::set<QString> names = table_names(true);
    QString pattern;
    for (const QString& n : names) pattern += (pattern.isEmpty() ? "" : "|") + n;
    // The root's properties before the state: the old way to reach a value.
    const QRegularExpression old_way(QStringLiteral(R"(\b(?:win|root)\.(%1)\b)").arg(pattern));
    const QRegularExpression use(QStringLiteral(R"(\bmainState\s*\.\s*([A-Za-z_]\w*))"));
    const auto files = markup_files();
    ASSERT_GT(files.size(), 50u);
    for (const auto& [path, text] : files) {
        for (auto it = use.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            EXPECT_TRUE(names.count(m.captured(1))) << path.toStdString() << ":" << line_of(text, m.capturedStart())
                                                    << ": mainState." << m.captured(1).toStdString();
        }
        // The phone app window's root has its own properties of some of these names.
        if (path.contains(QStringLiteral("/appwin/"))) continue;
        for (auto it = old_way.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            ADD_FAILURE() << path.toStdString() << ":" << line_of(text, m.capturedStart()) << ": "
                          << m.captured(0).toStdString() << " (the value lives on mainState)";
        }
    }
    // The values the UI computes: each bound once, in the state's declaration.
    const auto root = std::find_if(files.begin(), files.end(),
                                   [](const auto& f) { return f.first.endsWith("/app/MainWindowRoot.qml"); });
    ASSERT_NE(root, files.end());
    const QString& text = root->second;
    const qsizetype open = text.indexOf(QStringLiteral("MainWindowState {"));
    ASSERT_GE(open, 0);
    const QString block = text.mid(open, text.indexOf(QStringLiteral("\n    }\n"), open) - open);
    std::set<QString> bound;
    const QRegularExpression binding(QStringLiteral(R"(\n\s+(\w+):)"));
    for (auto it = binding.globalMatch(block); it.hasNext();) bound.insert(it.next().captured(1));
    std::set<QString> ui;
#define UI_NAME(type, name, qml) ui.insert(QStringLiteral(#qml));
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(UI_NAME)
#undef UI_NAME
    EXPECT_EQ(bound, ui);
}

}  // namespace
}  // namespace quillet::ui::testing
