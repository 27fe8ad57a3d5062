#pragma once
// The UI side of updating: the check of the release feed on a worker, the
// update card's texts, the offer's toast, and the download-and-start
// worker started by the "download-update" callback.
#include <memory>
#include <string>

namespace quillet::ui {
class MainWindow;
}

namespace quillet {

using WeakUpdateWindow = std::weak_ptr<ui::MainWindow>;

// UI thread. Does nothing while a check or a download runs.
void start_update_check(WeakUpdateWindow w, bool manual);
// "check", "install", "notes", "store".
void download_update_action(ui::MainWindow& w, const std::string& action);
void install_update_callbacks(ui::MainWindow& w);

}  // namespace quillet
