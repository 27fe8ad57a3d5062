# The folders of the program, lowest first, and the folders each may use
# (its #include lines and its link). A folder uses only folders before it,
# so they cannot call in circles; cmake/check_folders.cmake holds every
# source to this list, and a new folder must be added here.
set(quillet_folders shell apple setup android features files main_window app_window startup)
set(quillet_folder_uses_shell "")
set(quillet_folder_uses_apple shell)
set(quillet_folder_uses_setup shell apple)
set(quillet_folder_uses_android shell apple)
set(quillet_folder_uses_features shell apple android)
set(quillet_folder_uses_files shell apple setup android features)
set(quillet_folder_uses_main_window shell apple setup android features files)
set(quillet_folder_uses_app_window shell apple android main_window)
set(quillet_folder_uses_startup shell apple setup android features files main_window app_window)
