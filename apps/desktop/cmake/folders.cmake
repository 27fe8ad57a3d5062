# The folders of the program, lowest first, and the folders each may use
# (its #include lines and its link), each edge with what it is for. A folder
# uses only folders before it, so they cannot call in circles;
# cmake/check_folders.cmake holds every source to this list, refuses an
# include along an edge that is not here and reports an edge here that no
# include uses. A new folder must be added here.
#   shell        the application shell: state, settings, window glue, texts, processes
#   apple        the iPhone/iPad side and its back end's control interface
#   setup        install, update and removal
#   android      the app side of Android mirroring
#   features     snapshots, text recognition, ghost mode, background dots, the app list
#   files        the phone file panel, dropped files, files into an iPhone/iPad app
#   main_window  the main window's glue to all of the above
#   app_window   the window of one Android app, a second process of the program
#   startup      building the program from its parts
set(quillet_folders shell apple setup android features files main_window app_window startup)
set(quillet_folder_uses_shell "")
set(quillet_folder_uses_apple
  shell)         # app state, preferences, the window, logging, texts
set(quillet_folder_uses_setup
  shell          # tray, texts, progress, starting programs
  apple)         # removal says whether a firewall rule is left (firewall.h)
set(quillet_folder_uses_android
  shell          # app state, preferences, the window, texts, workers
  apple)         # the device sidebar (device_list.h), the USB scan (drivers.h), the HEVC check (apple_casting.h)
set(quillet_folder_uses_features
  shell          # app state, preferences, the window, texts, workers
  android)       # the app list's phone rows (device_rows.h)
set(quillet_folder_uses_files
  shell          # app state, the window, texts, workers, the desktop's opener
  apple          # files into an iPhone/iPad app go to the device in use (apple_state.h)
  android        # the phone rows files go to (device_rows.h)
  features)      # the phone's app list (applist.h)
set(quillet_folder_uses_main_window
  shell          # app state, preferences, the window, texts, workers
  apple          # the Apple panel, its input, casting, connection and drivers
  setup          # the updater behind Settings (updater.h)
  android        # mirroring, device rows and window, profiles, encoders
  features       # snapshots, text recognition, ghost mode, background dots, the app list
  files)         # the file panel and dropped files
set(quillet_folder_uses_app_window
  shell          # app state, preferences, texts, the app window's process
  android        # the app's mirroring (mirroring.h)
  main_window)   # the same keys and mirror layout as the main window
set(quillet_folder_uses_startup
  shell          # app state, preferences, the tray, texts
  apple          # the back end, the AirPlay supervisor, the input thread
  setup          # the update check (update_check.h)
  android        # the adb monitor, mirroring, device profiles
  files          # the file panel and dropped files
  main_window)   # every window callback and timer
