#pragma once
// At start-up: removes the temporary files that earlier runs left beside
// the program's own files (the preferences, the Android device records, the
// back end's settings) when they died between write and rename.
namespace quillet {

void remove_stray_temp_files();

}  // namespace quillet
