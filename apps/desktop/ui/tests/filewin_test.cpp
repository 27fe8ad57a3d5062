// The phone file panel in the side panel: which slots exist, the toolbar's
// rules, places, the hidden-files box, rows, dialogs, the transfer line,
// tooltips and the close order, with the FileBrowser handlers recorded.
#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// These tests fill the panel's model through w->file_browser(), act on items found by objectName,
// and compare the strings that the recorded handlers pushed into calls. Because the whole vector
// is compared, a test checks which handlers ran, with what argument and in what order, and also
// that no other recorded handler ran. The model holds rows, path, state and transfer data, while
// the two dialog flags live on the panel item itself. FilesPanelTest::SetUp opens the panel on one
// folder and two files, and the tests use those row numbers.
FileRow folder(const char* name) { return {"2024-05-01", QString(QChar(0xE8B7)), name, {}, true}; }
// The size text is what sets a file's details line apart from a folder's: it is joined to the date
// there.
FileRow file(const char* name) { return {"2024-05-01", QString(QChar(0xE7C3)), name, "1.2 MB", false}; }

class FilesPanelTest : public WindowTest {
protected:
    // The handlers are registered before the panel is filled and opened, and calls is not cleared
    // afterwards. Tests that compare it with an exact list therefore rely on this setup raising
    // none of them.
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
        ASSERT_TRUE(w->show().has_value());
        auto& fb = w->file_browser();
        fb.on_go_up([this] { calls.push_back("up"); });
        fb.on_refresh([this] { calls.push_back("refresh"); });
        fb.on_copy_to_pc([this](int r) { calls.push_back(QString("copy %1").arg(r)); });
        fb.on_delete_row([this](int r) { calls.push_back(QString("delete %1").arg(r)); });
        fb.on_open_row([this](int r) { calls.push_back(QString("open %1").arg(r)); });
        fb.on_open_folder([this](const QString& p) { calls.push_back("folder " + p); });
        fb.on_create_folder([this](const QString& n) { calls.push_back("create " + n); });
        fb.on_set_show_hidden([this](bool on) { calls.push_back(QString("hidden %1").arg(on)); });
        fb.on_open_download_folder([this] { calls.push_back("pc folder"); });
        fb.on_cancel_transfer([this] { calls.push_back("cancel"); });
        // The flag is read while the handler runs, so the string also records whether files_open
        // had already changed by then.
        w->on_show_files(
            [this](bool open) { calls.push_back(QString("files %1 flag=%2").arg(open).arg(w->files_open())); });
        w->on_sync_side_panel([this] { calls.push_back("sync"); });
        fb.set_current_path("/sdcard/DCIM");
        fb.set_ui_state("ready");
        // Row 0 is a folder and rows 1 and 2 are files, which makes 3 the first index past the
        // end. Changing this list shifts the indices used in the tests below.
        fb.set_rows({folder("Camera"), file("a.txt"), file("b.jpg")});
        w->set_files_open(true);
        w->set_side_panel_progress(1);
        render();
    }
    // Looked up again on every call instead of being stored, because the slot's item goes away
    // when the panel closes.
    QQuickItem* panel() const { return loaded_item("phoneFilesSlot"); }
    // Searches below the panel only. Names that repeat in every row, such as rowDetails, need a
    // lookup that starts at the row instead.
    QQuickItem* part(const char* name) const { return find_item(panel(), QString::fromLatin1(name)); }
    // Sends one key click per char to the window, so the text must be plain ASCII and the target
    // field must already have the focus.
    void type(const char* text) {
        for (const char* c = text; *c; ++c) QTest::keyClick(w->handle(), *c);
    }
    // Reads the Loader's active property, which tells whether the slot is switched on. A Loader
    // that is not found also reads as false.
    bool slot(const char* loader) const {
        QQuickItem* l = part(loader);
        return l && l->property("active").toBool();
    }
    // Builds a throwaway QtObject whose property is bound to the token, for example "QtObject {
    // property color c: Theme.warning }", and copies the colour out before the object dies. The
    // result belongs to the theme in force at the call.
    QColor theme_colour(const char* token) {
        auto o = make(QByteArray("QtObject { property color c: Theme.") + token + " }");
        return o->property("c").value<QColor>();
    }
    // Handler calls in the order they happened, as short strings such as "copy 1".
    std::vector<QString> calls;
};

// The list needs both the state "ready" and at least one row: loading with 3 rows and ready with 0
// rows both show the state text instead. The busy flag swaps the hint for the transfer line,
// whatever the state, and either dialog flag is enough to open the one dialog slot. All cases run
// on the same window, so each one also tests the change from the case before.
TEST_F(FilesPanelTest, SlotsFollowStateRowsBusyAndDialogFlags) {
    struct Case {
        const char* state;
        int rows;
        bool busy, del, create;
        bool list, transfer, dialog;
    };
    const Case cases[] = {
        {"loading", 3, false, false, false, false, false, false}, {"ready", 3, false, false, false, true, false, false},
        {"ready", 0, true, false, false, false, true, false},     {"error", 2, true, true, false, false, true, true},
        {"other", 1, false, false, true, false, false, true},     {"ready", 1, false, true, true, true, false, true},
    };
    auto& fb = w->file_browser();
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1 rows=%2 busy=%3").arg(c.state).arg(c.rows).arg(c.busy).toStdString());
        std::vector<FileRow> rows;
        for (int i = 0; i < c.rows; ++i) rows.push_back(file("x"));
        fb.set_rows(rows);
        fb.set_ui_state(c.state);
        fb.set_transfer_busy(c.busy);
        // The dialog flags are properties of the panel item and not of the FileBrowser, so they
        // are set by name.
        panel()->setProperty("deleteDialogOpen", c.del);
        panel()->setProperty("newFolderDialogOpen", c.create);
        EXPECT_EQ(slot("fileListSlot"), c.list);
        EXPECT_EQ(slot("folderStateSlot"), !c.list);
        EXPECT_EQ(slot("transferSlot"), c.transfer);
        EXPECT_EQ(slot("hintSlot"), !c.transfer);
        EXPECT_EQ(slot("dialogSlot"), c.dialog);
    }
}

// "/" and "/sdcard" both count as the top, and one level further down the button works again. The
// click is sent in every case, so for the two top folders the empty calls vector proves that a
// dimmed button raises nothing.
TEST_F(FilesPanelTest, UpIsDimmedAtTheTopFolders) {
    auto& fb = w->file_browser();
    for (const char* path : {"/", "/sdcard", "/sdcard/DCIM"}) {
        SCOPED_TRACE(path);
        calls.clear();
        fb.set_current_path(path);
        render();
        const bool on = QString(path) == "/sdcard/DCIM";
        EXPECT_EQ(part("upButton")->isEnabled(), on);
        EXPECT_NEAR(part("upButton")->opacity(), on ? 1.0 : 0.42, 1e-9);
        click(part("upButton"));
        EXPECT_EQ(calls, on ? std::vector<QString>{"up"} : std::vector<QString>{});
    }
}

// An index equal to the row count is treated like no selection, so both buttons are off for 3 as
// they are for -1. A folder can be deleted but not copied. The loop must end on the file in row 1,
// because the clicks after it use that selection and expect "copy 1".
TEST_F(FilesPanelTest, CopyAndDeleteFollowTheSelection) {
    struct Case {
        int selected;
        bool copy, del;
    };
    // -1, the row count, a folder, a file.
    for (const Case& c : {Case{-1, false, false}, Case{3, false, false}, Case{0, false, true}, Case{1, true, true}}) {
        SCOPED_TRACE(c.selected);
        w->file_browser().set_selected_row(c.selected);
        EXPECT_EQ(part("copyButton")->isEnabled(), c.copy);
        EXPECT_EQ(part("deleteButton")->isEnabled(), c.del);
    }
    render();
    click(part("copyButton"));
    click(part("refreshButton"));
    click(part("pcFolderButton"));
    EXPECT_EQ(calls, (std::vector<QString>{"copy 1", "refresh", "pc folder"}));
}

// A place is marked by comparing its path with the current one as text. Both "/sdcard" places
// light up together, "/sdcard/" matches neither of them, and "/sdcard/DCIM" does not mark the
// Camera place below it.
TEST_F(FilesPanelTest, PlacesAreCurrentOnlyOnAnExactMatch) {
    auto& fb = w->file_browser();
    fb.set_places({{"\ue8b7", "Internal storage", "/sdcard"},
                   {"\ue8b7", "Again", "/sdcard"},
                   {"\ue8b7", "Camera", "/sdcard/DCIM/Camera"}});
    render();
    // Collects one flag for each item that has both a path and a current property, in tree order.
    // Another item in the panel with both properties would add a flag and break the comparisons.
    auto current = [&] {
        std::vector<bool> out;
        for (QQuickItem* i : descendants(panel()))
            if (i->metaObject()->indexOfProperty("path") >= 0 && i->property("current").isValid())
                out.push_back(i->property("current").toBool());
        return out;
    };
    fb.set_current_path("/sdcard");
    EXPECT_EQ(current(), (std::vector<bool>{true, true, false}));  // duplicates go together
    fb.set_current_path("/sdcard/");
    EXPECT_EQ(current(), (std::vector<bool>{false, false, false}));
    fb.set_current_path("/sdcard/DCIM");
    EXPECT_EQ(current(), (std::vector<bool>{false, false, false}));
    render();
    // Every place has a label with the same objectName, so the right one is picked by its text.
    QQuickItem* camera = nullptr;
    for (QQuickItem* i : descendants(panel()))
        if (i->objectName() == "placeLabel" && i->property("text").toString() == "Camera") camera = i;
    click(camera);
    EXPECT_EQ(calls, std::vector<QString>{"folder /sdcard/DCIM/Camera"});
}

// The places column's captions read whole in every built-in language: a name
// wider than the column breaks between words onto a second line and its row
// grows for it, the rows stacked apart inside the column; English keeps the
// 32-px rows.
TEST_F(FilesPanelTest, PlaceCaptionsReadWholeInEveryLanguage) {
    auto& fb = w->file_browser();
    // The application's places, in its order.
    fb.set_places({{"\ueda2", "Internal storage", "/sdcard"},
                   {"\ue722", "Camera", "/sdcard/DCIM/Camera"},
                   {"\ue896", "Download", "/sdcard/Download"},
                   {"\ueb9f", "Pictures", "/sdcard/Pictures"},
                   {"\ue714", "Movies", "/sdcard/Movies"},
                   {"\ue8a5", "Documents", "/sdcard/Documents"},
                   {"\ue8d6", "Music", "/sdcard/Music"}});
    fb.set_current_path("/sdcard");
    for (const char* lang : {"en", "id", "ja", "zh_CN"}) {
        SCOPED_TRACE(lang);
        // The source strings are English, so an empty catalogue is enough for "en"; the other
        // languages are read from their .po files.
        use_catalogue(std::string_view(lang) == "en" ? std::map<QString, QString>{} : read_po_catalogue(lang));
        render();
        QQuickItem* column = part("placesColumn");
        ASSERT_TRUE(column);
        // Rows and the box's row, top to bottom, as the column stacks them.
        std::vector<QQuickItem*> rows;
        for (QQuickItem* i : descendants(panel()))
            if (i->objectName() == "placeLabel") rows.push_back(i->parentItem());
        ASSERT_EQ(rows.size(), 7u);
        // Must go in last: the loop recognises this row as rows.back(), gives it its own label
        // name and leaves it out of the 32-px check.
        rows.push_back(part("hiddenToggle"));
        // Lower edge of the row before, in the column's coordinates. Each row has to start at or
        // below it, which catches a wrapped caption whose row did not grow.
        qreal last_bottom = 0;
        for (QQuickItem* row : rows) {
            QQuickItem* label = find_item(row, row == rows.back() ? "hiddenLabel" : "placeLabel");
            ASSERT_TRUE(label);
            const std::string text = label->property("text").toString().toStdString();
            SCOPED_TRACE(text);
            EXPECT_FALSE(label->property("truncated").toBool()) << "cut in " << label->width() << " px";
            EXPECT_LE(label->property("lineCount").toInt(), 2);
            // The 0.01 here and below leaves room for rounding in the layout's floating-point
            // sizes.
            EXPECT_LE(label->property("contentWidth").toReal(), label->width() + 0.01) << "runs past its row";
            // The label lies inside its row, the row inside the column's width.
            const QRectF l = label->mapRectToItem(row, QRectF(0, 0, label->width(), label->height()));
            EXPECT_GE(l.top(), -0.01);
            EXPECT_LE(l.bottom(), row->height() + 0.01);
            EXPECT_LE(label->property("contentHeight").toReal(), label->height() + 0.01);
            const QRectF r = row->mapRectToItem(column, QRectF(0, 0, row->width(), row->height()));
            // Rows must end at least 10 px before the column's right edge.
            EXPECT_LE(r.right(), column->width() - 10 + 0.01);
            EXPECT_GE(r.top(), last_bottom - 0.01) << "overlaps the row above";
            last_bottom = r.bottom();
            if (std::string_view(lang) == "en" && row != rows.back()) {
                EXPECT_EQ(row->height(), 32);
            }
        }
        // The button below the box starts below it.
        QQuickItem* pc = part("pcFolderButton");
        // The toggle is the last row, so last_bottom is its lower edge and the button keeps a gap
        // of at least 6 px: if the toggle ends at 290, the button starts at 296 or lower.
        EXPECT_GE(pc->mapToItem(column, {0, 0}).y(), last_bottom + 6 - 0.01);
    }
    // The Indonesian place name that did not fit takes two lines; "Berkas
    // tersembunyi" fits beside the box at the column's edge.
    use_catalogue(read_po_catalogue("id"));
    // Exactly one caption may be listed, so the comparison also fails when a second label begins
    // to wrap.
    std::vector<QString> two_lines;
    for (QQuickItem* i : descendants(panel()))
        if ((i->objectName() == "placeLabel" || i->objectName() == "hiddenLabel") &&
            i->property("lineCount").toInt() == 2)
            two_lines.push_back(i->property("text").toString());
    EXPECT_EQ(two_lines, (std::vector<QString>{"Penyimpanan internal"}));
}

// The label takes no clicks, and the box does not switch itself. A click only asks the handler for
// the opposite value, "hidden 1", and the mark appears once set_show_hidden(true) stores it; after
// that the next click asks for 0.
TEST_F(FilesPanelTest, OnlyTheBoxTogglesHiddenFiles) {
    // The box starts at the column's edge, as the phone's name and the PC
    // folder button do; its label follows 8 px after it.
    QQuickItem* column = part("placesColumn");
    const auto left = [&](const char* name) { return part(name)->mapToItem(column, {0, 0}).x(); };
    EXPECT_EQ(left("hiddenBox"), left("phoneTitle"));
    EXPECT_EQ(left("hiddenBox"), left("pcFolderButton"));
    // The box is 16 px wide, so with the box at x = 12 the label would start at 12 + 16 + 8 = 36.
    EXPECT_EQ(left("hiddenLabel"), left("hiddenBox") + 16 + 8);
    click(part("hiddenLabel"));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(part("hiddenMark"));
    click(part("hiddenBox"));
    EXPECT_EQ(calls, std::vector<QString>{"hidden 1"});
    w->file_browser().set_show_hidden(true);
    ASSERT_TRUE(part("hiddenMark"));
    click(part("hiddenBox"));
    EXPECT_EQ(calls.back(), "hidden 0");
}

// A single click moves the selection and raises no handler, while a double click both selects the
// row and raises on_open_row with its index.
TEST_F(FilesPanelTest, ClickSelectsAndDoubleClickOpens) {
    click(part("fileRow1"));
    EXPECT_EQ(w->file_browser().selected_row(), 1);
    EXPECT_EQ(part("fileRow1")->findChild<QQuickItem*>("rowFill")->property("color").value<QColor>(),
              theme_colour("accentSoft"));
    // part() lands on row 0's details here, as the name repeats in each row; the next check starts
    // its search at fileRow1 to reach the file's.
    EXPECT_EQ(part("rowDetails")->property("text").toString(), "2024-05-01");  // a folder: the date alone
    EXPECT_EQ(find_item(part("fileRow1"), "rowDetails")->property("text").toString(),
              QString("2024-05-01  \u00b7  1.2 MB"));
    EXPECT_TRUE(calls.empty());
    QTest::mouseDClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(part("fileRow0")));
    EXPECT_EQ(w->file_browser().selected_row(), 0);
    EXPECT_EQ(calls, std::vector<QString>{"open 0"});
}

// Question and confirmation both read the selection live instead of keeping the row the dialog was
// opened for. When the selection goes, the name in the question turns empty, and confirming still
// closes the dialog and hands -1 to the handler. An on_delete_row handler must therefore expect an
// index that names no row.
TEST_F(FilesPanelTest, DeleteDialogPassesTheSelectionUnchanged) {
    auto& fb = w->file_browser();
    fb.set_selected_row(1);
    render();
    click(part("deleteButton"));
    ASSERT_TRUE(slot("dialogSlot"));
    EXPECT_EQ(part("deleteQuestion")->property("text").toString(),
              "Delete \"a.txt\" from the phone? This cannot be undone.");
    click(part("dialogScrim"));  // the dimmed area does nothing
    EXPECT_TRUE(slot("dialogSlot"));
    fb.set_selected_row(-1);  // the selection lost while the dialog shows
    EXPECT_EQ(part("deleteQuestion")->property("text").toString(),
              "Delete \"\" from the phone? This cannot be undone.");
    render();
    click(part("confirmDeleteButton"));
    EXPECT_FALSE(slot("dialogSlot"));
    EXPECT_EQ(calls, std::vector<QString>{"delete -1"});
}

TEST_F(FilesPanelTest, NewFolderNeedsANameAndStartsEmptyEachTime) {
    // Opens the dialog from the toolbar and checks that the name field has the focus without a
    // click, which type() depends on. The returned field belongs to this opening only, since
    // closing switches the dialog slot off, so callers fetch it anew.
    auto open = [&] {
        render();
        click(part("newFolderButton"));
        render();
        QQuickItem* field = part("folderNameField");
        EXPECT_TRUE(field);
        EXPECT_TRUE(field && field->hasActiveFocus());
        return field;
    };
    QQuickItem* field = open();
    QTest::keyClick(w->handle(), Qt::Key_Return);  // empty Enter
    click(part("createButton"));                   // empty Create
    // Neither way of submitting closes the dialog while the name is empty, and the check on calls
    // further down shows that no folder was requested either.
    EXPECT_TRUE(slot("dialogSlot"));
    type("Photos");
    EXPECT_EQ(panel()->property("newFolderName").toString(), "Photos");
    click(part("dialogCancelButton"));
    EXPECT_FALSE(slot("dialogSlot"));
    field = open();
    EXPECT_EQ(field->property("text").toString(), "");
    EXPECT_EQ(panel()->property("newFolderName").toString(), "");
    click(part("createButton"));  // the text typed before the cancel is gone
    EXPECT_TRUE(calls.empty());
    type("Photos");
    QTest::keyClick(w->handle(), Qt::Key_Return);
    EXPECT_FALSE(slot("dialogSlot"));
    open();
    // A name of underscores is passed on as typed, here through the button, while "Photos" went
    // through the Enter key.
    type("__");
    click(part("createButton"));
    EXPECT_EQ(calls, (std::vector<QString>{"create Photos", "create __"}));
}

// The two flags do not exclude each other. When both are set, the card stacks the delete question
// above the name field and shows both confirm buttons in one row, and Cancel clears both flags
// without raising a handler.
TEST_F(FilesPanelTest, BothDialogFlagsShareOneCard) {
    panel()->setProperty("deleteDialogOpen", true);
    panel()->setProperty("newFolderDialogOpen", true);
    render();
    std::vector<QString> order;
    for (const char* name : {"deleteQuestion", "folderNameLabel", "folderNameSlot", "dialogButtons"}) {
        ASSERT_TRUE(part(name)) << name;
        EXPECT_TRUE(part(name)->isVisible()) << name;
    }
    EXPECT_LT(part("deleteQuestion")->y(), part("folderNameLabel")->y());
    EXPECT_LT(part("folderNameLabel")->y(), part("folderNameSlot")->y());
    EXPECT_LT(part("folderNameSlot")->y(), part("dialogButtons")->y());
    EXPECT_LT(part("dialogCancelButton")->x(), part("confirmDeleteButton")->x());
    EXPECT_LT(part("confirmDeleteButton")->x(), part("createButton")->x());
    // The card is centred and the buttons end at the right edge of the 324-px column.
    QQuickItem* card = part("dialogCard");
    EXPECT_EQ(card->x(), 40);
    // Half a pixel is allowed because an odd remainder cannot be split evenly: a 601-px panel and
    // a 200-px card give 200.5.
    EXPECT_NEAR(card->y(), (panel()->height() - card->height()) / 2, 0.5);
    EXPECT_NEAR(part("createButton")->x() + part("createButton")->width(), 324, 0.5);
    click(part("dialogCancelButton"));
    EXPECT_FALSE(panel()->property("deleteDialogOpen").toBool());
    EXPECT_FALSE(panel()->property("newFolderDialogOpen").toBool());
    EXPECT_TRUE(calls.empty());
}

// The fill is measured on a separate bar 600 px wide, because the track inside the panel is too
// narrow for it. Both bars show the same FileBrowser values.
TEST_F(FilesPanelTest, TransferLineTextFillAndPercent) {
    auto bar = make("TransferBar { width: 600 }");
    auto* item = qobject_cast<QQuickItem*>(bar.get());
    // This sets only the visual parent, which places the bar in the window's scene; bar still owns
    // the item.
    item->setParentItem(w->handle()->contentItem());
    auto& fb = w->file_browser();
    fb.set_transfer_text("IMG_0042.jpg");
    // The count is the number of waiting jobs, and the suffix appears only above zero, so 0 and -2
    // both leave the bare file name.
    for (auto [count, text] :
         {std::pair{0, "IMG_0042.jpg"}, {-2, "IMG_0042.jpg"}, {1, "IMG_0042.jpg  (+1)"}, {3, "IMG_0042.jpg  (+3)"}}) {
        fb.set_transfer_count(count);
        EXPECT_EQ(find_item(item, "transferText")->property("text").toString(), text);
    }
    render();
    const double area = find_item(item, "transferArea")->width();
    EXPECT_GT(area, 100);
    // A negative progress draws a fill of 30 % with no number. Other values are not clamped, so
    // 1.4 fills 1.4 times the track and reads "140%". The number is rounded to the nearest whole:
    // 0.004 gives 0 %, 0.006 gives 1 %, and 0.995 already reads 100 %.
    for (auto [progress, fill, percent] : {std::tuple{-1.0, 0.3, ""},
                                           {0.0, 0.0, "0%"},
                                           {1.4, 1.4, "140%"},
                                           {0.004, 0.004, "0%"},
                                           {0.006, 0.006, "1%"},
                                           {0.995, 0.995, "100%"}}) {
        SCOPED_TRACE(progress);
        fb.set_transfer_progress(progress);
        EXPECT_NEAR(find_item(item, "transferFill")->width(), area * fill, 1e-6);
        EXPECT_EQ(find_item(item, "transferPercent")->property("text").toString(), percent);
    }
    // In the panel's 416-px strip the track gets what the other cells leave: next to nothing.
    fb.set_transfer_busy(true);
    render();
    // The panel's own bar is loaded only while a transfer is busy, so it can be looked up only
    // after the flag above is set.
    QQuickItem* in_panel = part("transferArea");
    ASSERT_TRUE(in_panel);
    EXPECT_EQ(part("transferBar")->width(), 416);
    EXPECT_LE(in_panel->width(), 2.0);
    click(part("cancelTransferButton"));
    EXPECT_EQ(calls, std::vector<QString>{"cancel"});
}

// The three rows from SetUp stay in the model throughout, as any state other than "ready" shows
// the text regardless of rows. An unknown state falls back to the empty-folder text. "error" and
// "cut" both show the error text but in different colours, and an error without text stays blank
// instead of claiming that the folder is empty.
TEST_F(FilesPanelTest, FolderStateTextsAndColours) {
    auto& fb = w->file_browser();
    struct Case {
        const char* state;
        const char* error;
        QString text;
        const char* colour;
    };
    const Case cases[] = {
        {"loading", "", "Reading the folder…", "textMuted"},
        {"error", "Android does not allow opening this folder.", "Android does not allow opening this folder.",
         "warning"},
        {"error", "", "", "warning"},
        {"whatever", "", "This folder is empty. Drag files from the file manager here to send them to the phone.",
         "textMuted"},
        // A cut listing that shows nothing is never called empty.
        {"cut", "Quillet stopped reading this folder after 5 entries.",
         "Quillet stopped reading this folder after 5 entries.", "textMuted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        fb.set_error_text(c.error);
        fb.set_ui_state(c.state);
        QQuickItem* text = part("folderStateText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->property("text").toString(), c.text);
        EXPECT_EQ(text->property("color").value<QColor>(), theme_colour(c.colour));
    }
    // A notice takes the place of the standing hint, and clearing it brings the hint back.
    fb.set_notice("Deleted.");
    EXPECT_EQ(part("fileHint")->property("text").toString(), "Deleted.");
    fb.set_notice("");
    EXPECT_TRUE(part("fileHint")->property("text").toString().startsWith("Double-click a folder"));
}

// All buttons share one tooltip, so moving from one to the next has to hand it over: the text
// changes while the tip stays open. The waits are needed because the tip reacts to the pointer
// with a delay; tip is a reference, so each poll sees the current values.
TEST_F(FilesPanelTest, TooltipsHandOverAndClicksCloseThem) {
    auto& tip = w->popup_anchor();
    QTest::mouseMove(w->handle(), centre(part("refreshButton")));
    ASSERT_TRUE(wait_until([&] { return tip.tip_open && tip.tip_text == "Refresh"; }));
    QQuickItem* refresh = part("refreshButton");
    const QPointF top = refresh->mapToScene({0, 0});
    // The anchor is the middle of the button's top edge, and the tip's own y lies 32 px below that
    // edge. For a button 34 px wide at (100, 20) that means an anchor of (117, 20) and a tip_y of
    // 52.
    EXPECT_NEAR(tip.anchor_x, top.x() + refresh->width() / 2, 0.5);
    EXPECT_NEAR(tip.anchor_y, top.y(), 0.5);
    EXPECT_NEAR(tip.tip_y, top.y() + 32, 0.5);
    QTest::mouseMove(w->handle(), centre(part("upButton")));
    ASSERT_TRUE(wait_until([&] { return tip.tip_text == "Up one folder"; }));
    EXPECT_TRUE(tip.tip_open);
    // Onto a button without a tooltip: Up's own text closes as Up is left.
    QTest::mouseMove(w->handle(), centre(part("copyButton")));
    ASSERT_TRUE(wait_until([&] { return !tip.tip_open; }));
    QTest::mouseMove(w->handle(), centre(part("deleteButton")));
    // The selection changes while the pointer is over Delete, the button that depends on it, and
    // Refresh must still be able to open its own tip afterwards.
    w->file_browser().set_selected_row(1);
    QTest::mouseMove(w->handle(), centre(part("refreshButton")));
    ASSERT_TRUE(wait_until([&] { return tip.tip_open; }));
    click(part("refreshButton"));
    // Checked without waiting, so the click itself must close the tip.
    EXPECT_FALSE(tip.tip_open);
}

// The path field shows a usual folder whole, drawn (not a sliver between
// the buttons), and the places column's "PC download folder" stays inside
// the column, its caption ending in "…".
TEST_F(FilesPanelTest, PathFieldShowsTheFolderAndThePcButtonFitsItsColumn) {
    w->file_browser().set_current_path("/sdcard/DCIM");
    ASSERT_TRUE(wait_until([&] { return part("pathText") && part("pathText")->property("text") == "/sdcard/DCIM"; }));
    QQuickItem* field = part("pathField");
    EXPECT_GE(field->width(), 104);
    EXPECT_FALSE(part("pathText")->property("truncated").toBool())
        << "the path (" << part("pathText")->implicitWidth() << " px) is cut in a field " << field->width()
        << " px wide";
    // Drawn: the field's text colour stands in its middle band.
    const QImage shot = w->handle()->grabWindow();
    const QPointF at = field->mapToScene({0, 0});
    const QColor text = w->theme().text_muted();
    // Counts pixels close to the muted text colour by adding up the three channel differences.
    // Differences of 20, 15 and 10 make 45 and count as text; 30, 20 and 10 make 60 and do not.
    // The scan leaves out 8 px at the top and bottom of the field.
    int inked = 0;
    for (int y = int(at.y()) + 8; y < int(at.y() + field->height()) - 8; ++y)
        for (int x = int(at.x()); x < int(at.x() + field->width()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            inked +=
                std::abs(c.red() - text.red()) + std::abs(c.green() - text.green()) + std::abs(c.blue() - text.blue()) <
                60;
        }
    EXPECT_GT(inked, 40) << "no path text drawn";
    // A deep folder is cut at its start, in the same field.
    w->file_browser().set_current_path("/sdcard/Android/media/com.example.camera/Pictures");
    ASSERT_TRUE(wait_until([&] { return part("pathText")->property("truncated").toBool(); }));
    // A long path must be shortened inside the field; it may neither widen it nor squeeze it below
    // the width needed for the usual folder.
    EXPECT_GE(field->width(), 104);
    // "Up one folder" and the others keep their glyphs whole.
    for (const char* b : {"upButton", "refreshButton", "newFolderButton", "deleteButton", "closeFilesButton"})
        EXPECT_GE(part(b)->width(), 34) << b;
    EXPECT_FALSE(part("copyButton")->findChild<QQuickItem*>("caption")->property("truncated").toBool());

    QQuickItem* places = part("placesColumn");
    QQuickItem* pc = part("pcFolderButton");
    const QPointF pc_at = pc->mapToItem(places, {0, 0});
    EXPECT_LE(pc_at.x() + pc->width(), places->width()) << "the button runs out of its column";
    QQuickItem* caption = pc->findChild<QQuickItem*>("caption");
    ASSERT_TRUE(caption);
    // Depends on the font the tests run with: if the caption fits the column, this check fails
    // even though the width checks around it hold.
    EXPECT_TRUE(caption->property("truncated").toBool())
        << "this font's caption is wider than the column: it ends in \"…\"";
    // The caption has to end 12 px before the button's right edge, with half a pixel allowed.
    EXPECT_LE(caption->mapToItem(pc, {0, 0}).x() + caption->width(), pc->width() - 12 + 0.5);
}

// "flag=0" shows that files_open was already cleared when the handler ran, and "sync" has to
// follow it. The slot unloads the panel as well, so pointers to its items must not be used after
// the close.
TEST_F(FilesPanelTest, CloseFilesClearsTheFlagThenTellsTheApplication) {
    click(part("closeFilesButton"));
    EXPECT_FALSE(w->files_open());
    EXPECT_EQ(calls, (std::vector<QString>{"files 0 flag=0", "sync"}));
    EXPECT_FALSE(loaded("phoneFilesSlot"));
}

}  // namespace
}  // namespace quillet::ui::testing
