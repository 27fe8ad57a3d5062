/*
 * Drives the update card. A worker fetches the release feed, its result is posted back to the
 * window and becomes card texts, and a release on offer is kept for later. The install action
 * reads that offer, picks an asset and a destination, and starts a second worker that downloads
 * the file and launches it. Workers hold a weak window reference and hand results back through
 * post_to_window, so the card and the offer change on the UI thread. The window's busy flag keeps
 * a check and a download from overlapping, and both result handlers clear it first.
 */
#include "setup/update_check.h"

#include <optional>

#include <pavoret-core/update.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "shell/logging.h"
#include "setup/updater.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/progress.h"
#include "shell/tray.h"
#include "shell/qt_text.h"

namespace quillet {

using pavoret::core::ReleaseInfo;
using pavoret::core::UpdateCheckResult;

namespace {

// What the card can install. With other set, the install action opens the release's page instead
// of downloading.
struct UpdateOffer {
    ReleaseInfo release;
    bool other = false;
};
// The last offer, on the UI thread only.
thread_local std::optional<UpdateOffer> update_offer;

// Takes the result by value because its release is moved into the offer at the end. The kinds None
// and Failed return early and leave no offer behind.
void show_check_result(MainWindow& w, UpdateCheckResult result, pavoret::core::UpdateChannel channel, bool manual) {
    w.set_update_busy(false);
    const char* channel_name = channel == pavoret::core::UpdateChannel::Beta ? "Beta" : "Stable";
    switch (result.kind) {
    case UpdateCheckResult::None:
        log()->info("update: up to date ({})", channel_name);
        w.set_update_status(qs(tr("Quillet is up to date.")));
        return;
    case UpdateCheckResult::Failed:
        log()->warn("update: check failed: {}", result.error);
        // A failed automatic check empties the status and shows up in the log alone; the reason is
        // shown to a user who asked.
        w.set_update_status(manual ? qs(fill(tr("Could not check: {e}"), "{e}", result.error)) : QString());
        return;
    case UpdateCheckResult::Newer:
    case UpdateCheckResult::OtherEdition: break;
    }
    const bool other = result.kind == UpdateCheckResult::OtherEdition;
    // Precondition: both kinds that get this far carry a release.
    ReleaseInfo& release = *result.release;
    log()->info("update: offer {} (switch {})", release.tag, other);
    const std::string v = pavoret::core::fmt_version(release.version);
    w.set_update_status(
        qs(fill(other ? tr("Other edition: v{v}. Installs as a separate app; settings do not move over.")
                      : tr("New version available: v{v}"),
                "{v}", v)));
    w.set_update_notes(qs(pavoret::core::release_notes_to_text(release.notes, 360)));
    w.set_update_version(qs(v));
    w.set_update_other_edition(other);
    w.set_update_available(true);
    // The toast is for a same-edition release found by an automatic check; the other cases show in
    // the card alone.
    if (!manual && !other) show_toast(w, fill(tr("Pavoret v{v} is available."), "{v}", v));
    // Has to stay last: the move empties release, which the lines above still read.
    update_offer = UpdateOffer{std::move(release), other};
}

// Also called directly by start_download when no worker could be started. A progress of -1 stands
// for no download; a running one starts at 0.
void show_download_result(MainWindow& w, const pavoret::Result<ApplyOutcome>& outcome) {
    w.set_update_busy(false);
    w.set_update_progress(-1.0f);
    if (!outcome) {
        log()->warn("update: {}", outcome.error());
        w.set_update_status(qs(fill(tr("Update failed: {e}"), "{e}", outcome.error())));
        return;
    }
    if (outcome->other_edition) {
        w.set_update_status(qs(tr("The other edition's installer is open.")));
        return;
    }
    // The same edition was started, so this process has to end: a portable successor waits for the
    // old file to be out of use.
    log()->info("update: started {}, quitting", outcome->started);
    quit_app(w);
}

void start_download(MainWindow& w, const UpdateOffer& offer) {
    const InstallKind kind = detect_install_kind();
    const auto asset = choose_update_asset(kind, offer.release);
    // Without a suitable asset, as for a package manager's copy, the release's page is opened
    // instead.
    if (!asset) {
        open_project_page(offer.release.page_url);
        return;
    }
    auto destination = update_download_path(kind, *asset);
    if (!destination) {
        w.set_update_status(qs(fill(tr("Failed: {e}"), "{e}", destination.error())));
        return;
    }
    w.set_update_busy(true);
    w.set_update_progress(0.0f);
    w.set_update_status(qs(fill(tr("Downloading {_0}…"), "{_0}", asset->name)));
    const bool same_edition = !offer.other;
    // The worker gets copies of the asset, path and kind, since offer refers to state that belongs
    // to the UI thread.
    const bool started = start_ui_worker("update-download", [weak = main_window_weak(), asset = *asset,
                                                             path = *destination, kind, same_edition] {
        auto progress = [weak](std::uint64_t done, std::uint64_t total) {
            update_download_progress(weak, done, total);
        };
        // A Result needs some value at first; both branches below overwrite this empty error.
        pavoret::Result<ApplyOutcome> outcome = std::unexpected(std::string());
        if (auto file = download_update(asset, path, progress); !file) outcome = std::unexpected(file.error());
        else outcome = apply_update(kind, *file, same_edition);
        post_to_window(weak, [outcome = std::move(outcome)](MainWindow& win) { show_download_result(win, outcome); });
    });
    // A refused worker posts nothing, so the handler runs here to clear the busy flag and the
    // progress.
    if (!started) show_download_result(w, std::unexpected(worker_refused_text()));
}

}  // namespace

void start_update_check(WeakUpdateWindow weak, bool manual) {
    auto w = weak.lock();
    if (!w || w->update_busy()) return;
    using pavoret::core::UpdateChannel;
    const auto chosen = pavoret::core::parse_update_channel(window_prefs(*w).updateChannel);
    // A stored channel that parses wins. Otherwise the running version decides: a stable build
    // follows Stable, a pre-release build Beta.
    const UpdateChannel channel = chosen                                      ? *chosen
                                  : pavoret::core::current_version().stable() ? UpdateChannel::Stable
                                                                              : UpdateChannel::Beta;
    // Dropped before the check starts, so that a failed check cannot leave an older offer
    // installable.
    update_offer.reset();
    w->set_update_version(QString());
    w->set_update_notes(QString());
    w->set_update_other_edition(false);
    w->set_update_available(false);
    w->set_update_progress(-1.0f);
    w->set_update_busy(true);
    w->set_update_status(qs(tr("Checking for updates…")));
    const bool started = start_ui_worker("update-check", [weak, channel, manual] {
        auto result = pavoret::core::fetch_release_feed(channel == UpdateChannel::Beta);
        // The lambda is mutable so that the captured result can be moved on.
        post_to_window(weak, [result = std::move(result), channel, manual](MainWindow& win) mutable {
            show_check_result(win, std::move(result), channel, manual);
        });
    });
    if (!started) {
        w->set_update_busy(false);
        w->set_update_status(manual ? qs(fill(tr("Could not check: {e}"), "{e}", worker_refused_text())) : QString());
    }
}

void download_update_action(MainWindow& w, const std::string& action) {
    if (action == "check") {
        start_update_check(main_window_weak(), true);
    } else if (action == "store") {
        open_project_page(
            pavoret::core::linux_feed_rules(pavoret::core::update_settings().project_page).releases_page());
    } else if (action == "notes") {
        // With an offer this opens that release's own page, otherwise the list of releases.
        open_project_page(
            update_offer
                ? update_offer->release.page_url
                : pavoret::core::linux_feed_rules(pavoret::core::update_settings().project_page).releases_page());
    } else if (action == "install") {
        // The offer is tested here as well, because a new check clears it and the action may still
        // arrive.
        if (!update_offer || w.update_busy()) return;
        // One edition per install: the other edition is offered through its page.
        if (update_offer->other) {
            open_project_page(update_offer->release.page_url);
            return;
        }
        start_download(w, *update_offer);
    }
}

// The callback captures no window; it looks the window up on each call and does nothing once it is
// gone.
void install_update_callbacks(MainWindow& w) {
    w.on_download_update([](const QString& action) {
        if (auto win = main_window_weak().lock()) download_update_action(*win, action.toStdString());
    });
}

}  // namespace quillet
