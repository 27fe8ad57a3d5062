#include "main_window/caption_report.h"

#include <cmath>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <quillet-ui/main_window.h>

namespace quillet {

namespace {

struct Panel {
    QQuickItem* item;
    std::string name;
    int order;          // index among the root's children: a higher one is drawn over a lower one
    bool card = false;  // an app-list card over the picture, which does not clip its rows
};

// The root's child that holds `item`, and its index (-1 when none).
std::pair<QQuickItem*, int> owner_of(QQuickItem* item, QQuickItem* root) {
    QQuickItem* child = item;
    while (child && child->parentItem() && child->parentItem() != root) child = child->parentItem();
    if (!child || child->parentItem() != root) return {nullptr, -1};
    const auto kids = root->childItems();
    return {child, static_cast<int>(kids.indexOf(child))};
}

bool shown(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() < 0.02) return false;
    return true;
}

QRectF scene_rect(QQuickItem* i, qreal w, qreal h) { return i->mapRectToScene(QRectF(0, 0, w, h)); }

// Strictly inside with half a pixel of slack (text metrics are fractional).
bool within(const QRectF& inner, const QRectF& outer) {
    return inner.left() >= outer.left() - 0.5 && inner.top() >= outer.top() - 0.5 &&
           inner.right() <= outer.right() + 0.5 && inner.bottom() <= outer.bottom() + 0.5;
}

// A caption the user sees, and the part of its glyphs that shows.
struct Shown {
    QQuickItem* owner;
    QRectF glyphs;
    std::string text;
};

void walk(QQuickItem* item, QQuickItem* root, const QRectF& window, const std::vector<Panel>& panels, int& count,
          std::vector<Shown>& seen, std::string& out) {
    if (!item->isVisible() || item->opacity() < 0.02) return;
    if (item->inherits("QQuickText")) {
        const QString text = item->property("text").toString();
        // A layout can squeeze a text to no width at all: then none of it shows.
        const bool squeezed = item->width() < 1 && item->implicitWidth() >= 1;
        if (!text.trimmed().isEmpty() && shown(item) && (item->width() > 0 || squeezed) && item->height() > 0) {
            // What the text paints: at least its box, wider when it overflows.
            const qreal cw = std::max({item->width(), item->property("contentWidth").toReal(), squeezed ? 1.0 : 0.0});
            const qreal ch = std::max(item->height(), item->property("contentHeight").toReal());
            const QRectF painted = scene_rect(item, cw, ch);
            const QRectF box = scene_rect(item, std::max(item->width(), cw), item->height());
            // Scrolled wholly out of a list, or out of the window: not seen at all.
            bool hidden = !box.intersects(window);
            std::string kind;
            // A list's edge, or a box's edge that a list scrolls its rows past,
            // cuts what scrolls by design: the user scrolls.
            bool scrolled = false;
            // The part of it that shows: what its clipping boxes leave.
            QRectF visible = painted;
            for (QQuickItem* p = item->parentItem(); p && !hidden; p = p->parentItem()) {
                scrolled = scrolled || p->inherits("QQuickFlickable");
                if (!p->clip()) continue;
                const QRectF c = scene_rect(p, p->width(), p->height());
                if (!painted.intersects(c)) hidden = true;
                else if (kind.empty() && !scrolled && !within(painted, c)) kind = "clipped";
                visible &= c;
            }
            if (!hidden) {
                ++count;
                const auto [top, order] = owner_of(item, root);
                const std::string owner = top ? top->objectName().toStdString() : std::string();
                // A text cut with "…" that shows whole in the shared tooltip is read there.
                if (squeezed) kind = "squeezed";
                else if (item->property("truncated").toBool() && !item->property("wholeInTooltip").toBool())
                    kind = "elided";
                else if (!within(painted, window) && !scrolled) kind = "window";
                for (const Panel& panel : panels) {
                    // A card that does not clip can still have its row run past
                    // its edge; over the picture, the mirror view hides that part.
                    if (kind.empty() && panel.card && top == panel.item && !scrolled &&
                        !within(painted, scene_rect(panel.item, panel.item->width(), panel.item->height())))
                        kind = "past-" + panel.name;
                    if (!kind.empty() || top == panel.item || order > panel.order) continue;
                    const QRectF r = scene_rect(panel.item, panel.item->width(), panel.item->height());
                    if (visible.intersects(r) && !within(visible, r)) kind = "under-" + panel.name;
                }
                // What of its glyphs shows: a list's clip hides a row scrolled past its edge.
                QRectF glyphs = item->mapRectToScene(item->boundingRect()) & window;
                for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
                    if (p->clip()) glyphs &= scene_rect(p, p->width(), p->height());
                seen.push_back({top, glyphs, text.simplified().toStdString()});
                if (!kind.empty())
                    out += fmt::format("{}\t{}\t{} {} {} {}\t{}\n", kind, owner, std::lround(box.x()),
                                       std::lround(box.y()), std::lround(box.width()), std::lround(box.height()),
                                       text.simplified().toStdString());
            }
        }
    }
    for (QQuickItem* child : item->childItems()) walk(child, root, window, panels, count, seen, out);
}

// Two captions of one panel drawn over each other: neither reads. More
// than 2 px each way, as neighbouring lines' boxes may touch.
void check_overlaps(const std::vector<Shown>& seen, std::string& out) {
    for (std::size_t i = 0; i < seen.size(); ++i)
        for (std::size_t j = i + 1; j < seen.size(); ++j) {
            if (seen[i].owner != seen[j].owner) continue;
            const QRectF both = seen[i].glyphs & seen[j].glyphs;
            if (both.width() <= 2 || both.height() <= 2) continue;
            out += fmt::format("overlap\t{}\t{} {} {} {}\t{} / {}\n",
                               seen[i].owner ? seen[i].owner->objectName().toStdString() : std::string(),
                               std::lround(both.x()), std::lround(both.y()), std::lround(both.width()),
                               std::lround(both.height()), seen[i].text, seen[j].text);
        }
}

QQuickItem* named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = named(child, name)) return found;
    return nullptr;
}

// The control strip's row wider than the strip: a cut side must show its
// edge fade, or the user cannot tell that more buttons are there.
void check_strip(QQuickItem* root, std::string& out) {
    QQuickItem* scroll = named(root, "stripScroll");
    if (!scroll || !shown(scroll)) return;
    const qreal x = scroll->property("contentX").toReal(), cw = scroll->property("contentWidth").toReal();
    const auto fade = [&](const char* name) {
        QQuickItem* f = named(root, name);
        return f && shown(f);
    };
    // A side is cut where a button runs past it: the row's 9-px ends are not.
    QQuickItem* row = named(scroll, "stripRow");
    const qreal start = row ? row->x() : 0, end = row ? row->x() + row->width() : cw;
    const bool cut_right = x + scroll->width()<end - 0.5, cut_left = x> start + 0.5;
    if ((cut_right && !fade("stripFadeRight")) || (cut_left && !fade("stripFadeLeft")))
        out += fmt::format("strip-cut-without-hint\tdeviceControlStrip\t{} {} {} {}\trow {} wide\n", std::lround(x), 0,
                           std::lround(scroll->width()), std::lround(scroll->height()), std::lround(cw));
    // Each button the strip cuts: the user has to scroll to reach it.
    const QRectF strip = scene_rect(scroll, scroll->width(), scroll->height());
    std::vector<QQuickItem*> stack{scroll};
    while (!stack.empty()) {
        QQuickItem* item = stack.back();
        stack.pop_back();
        const auto kids = item->childItems();
        stack.insert(stack.end(), kids.begin(), kids.end());
        if (!item->objectName().startsWith("strip-") || !shown(item)) continue;
        const QRectF r = scene_rect(item, item->width(), item->height());
        if (!within(r, strip))
            out += fmt::format("strip-button-cut\tdeviceControlStrip\t{} {} {} {}\t{}\n", std::lround(r.x()),
                               std::lround(r.y()), std::lround(r.width()), std::lround(r.height()),
                               item->objectName().toStdString());
    }
}

// The Android video card, one of each: beside the Screen column that shows
// it, the page and the settings showed it again, squeezed.
void check_video_cards(QQuickItem* root, const QRectF& window, std::string& out) {
    std::vector<QQuickItem*> cards, stack{root};
    while (!stack.empty()) {
        QQuickItem* item = stack.back();
        stack.pop_back();
        if (!item->isVisible() || item->opacity() < 0.02) continue;
        if (item->objectName() == "profileChooser" && shown(item)) {
            // On view: not scrolled out of a list or the window.
            const QRectF r = scene_rect(item, item->width(), item->height());
            bool seen = r.intersects(window);
            for (QQuickItem* p = item->parentItem(); p && seen; p = p->parentItem())
                seen = !p->clip() || r.intersects(scene_rect(p, p->width(), p->height()));
            if (seen) cards.push_back(item);
        }
        const auto kids = item->childItems();
        stack.insert(stack.end(), kids.begin(), kids.end());
    }
    for (std::size_t i = 1; i < cards.size(); ++i) {
        const QRectF r = scene_rect(cards[i], cards[i]->width(), cards[i]->height());
        QQuickItem* top = owner_of(cards[i], root).first;
        out += fmt::format("shown-twice\t{}\t{} {} {} {}\tAndroid video card\n",
                           top ? top->objectName().toStdString() : std::string(), std::lround(r.x()),
                           std::lround(r.y()), std::lround(r.width()), std::lround(r.height()));
    }
}

// Where the strip's button `name` can be pressed: the part of it inside the
// strip's visible row, " button <name> x y w h", or nothing.
std::string strip_button(QQuickItem* root, const QString& name) {
    QQuickItem* scroll = named(root, "stripScroll");
    QQuickItem* button = scroll && shown(scroll) ? named(scroll, name) : nullptr;
    if (!button || !shown(button)) return {};
    const QRectF r =
        scene_rect(button, button->width(), button->height()) & scene_rect(scroll, scroll->width(), scroll->height());
    if (r.width() < 1 || r.height() < 1) return {};
    return fmt::format(" button {} {} {} {} {}", name.toStdString(), std::lround(r.x()), std::lround(r.y()),
                       std::lround(r.width()), std::lround(r.height()));
}

}  // namespace

std::string caption_report(QQuickItem* content) {
    if (!content) return {};
    QQuickWindow* win = content->window();
    const QRectF window(0, 0, win ? win->width() : content->width(), win ? win->height() : content->height());
    // The panels: the root's loaders of those names while they take room,
    // and the app-list cards while they show.
    std::vector<Panel> panels;
    // The window's frame holds the header, the body row and the overlays.
    QQuickItem* root = content;
    for (QQuickItem* child : content->childItems())
        if (child->objectName() == "frame") root = child;
    const auto kids = root->childItems();
    for (int i = 0; i < kids.size(); ++i) {
        const std::string name = kids[i]->objectName().toStdString();
        const bool card = name == "androidAppList" || name == "iosAppPicker";
        if ((name == "settingsPage" || name == "sidePanel" || name == "deviceSidebar" || card) &&
            kids[i]->isVisible() && kids[i]->width() > 1 && (!card || kids[i]->opacity() >= 0.02))
            panels.push_back({kids[i], name, i, card});
    }
    int count = 0;
    std::string faults;
    std::vector<Shown> seen;
    walk(root, root, window, panels, count, seen, faults);
    check_overlaps(seen, faults);
    check_strip(root, faults);
    check_video_cards(root, window, faults);
    std::string head = fmt::format("window {}x{} panels", std::lround(window.width()), std::lround(window.height()));
    for (const Panel& p : panels) head += " " + p.name;
    return head + fmt::format(" captions {}", count) + strip_button(root, "strip-apps") + "\n" + faults;
}

void write_caption_report(MainWindow& w, const std::filesystem::path& path) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    static std::string last;
    std::string report = caption_report(win->contentItem());
    if (report == last) return;
    last = report;
    (void)pavoret::core::write_file_atomic(path, report);
}

}  // namespace quillet
