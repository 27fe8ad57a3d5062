// Row records of the window's list models and the list model that carries them
// to QML. Field names become the model's role names (lowerCamelCase).
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace quillet::ui {

// One row of the Apple device list.
struct AppleDeviceRow {
    QString device_id;
    QString state_word;  // e.g. "offline" for a saved device that is not connected
    QString detail;
    QString name;
    bool selected = false;
    bool wifi = false;  // reached over Wi-Fi; saved-device rows leave it false
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const AppleDeviceRow&) const = default;
};

// One row of the Android (adb) device list.
struct AdbDeviceRow {
    QString detail;  // transport, Android version and state text joined with " · "
    QString name;
    bool ready = false;               // no problem such as missing authorisation or offline state
    bool selected = false;            // kept in step with selected-adb-row
    bool usb_and_wifi = false;        // ready and reachable over a cable and Wi-Fi at once
    bool can_switch_to_wifi = false;  // ready on a cable only: Wi-Fi can be set up
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const AdbDeviceRow&) const = default;
};

// One row of the device sidebar.
struct DeviceListRow {
    QString platform;    // "android" or "apple"
    QString state_word;  // "need", "ready", "live" or "window"; Apple rows also "off"
    QString detail;
    QString name;
    bool files_ready = false;     // Android, ready and without a window of its own
    bool can_own_window = false;  // the same: shows the move-to-own-window button
    bool selected = false;        // the selected device; never on the platform page
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const DeviceListRow&) const = default;
};

// One app of a phone app list.
struct PhoneAppRow {
    QString initials;  // at most two characters of the app's name
    QString name;
    QString detail;  // package or bundle id; "<package> · system" for Android system apps
    QColor tile_color;
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const PhoneAppRow&) const = default;
};

// One tile of the animated background: a picture and its rectangle in the
// main area (logical pixels).
struct DotTile {
    QImage image;
    double x = 0, y = 0, width = 0, height = 0;
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const DotTile&) const = default;
};

// A place of the phone file browser.
struct FolderShortcut {
    QString icon;  // one glyph of the icon font
    QString label;
    QString path;
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const FolderShortcut&) const = default;
};

// An entry of the shown phone folder.
struct FileRow {
    QString date;
    QString icon;
    QString name;
    QString size;  // with a unit from B to TB; empty for a folder
    bool is_folder = false;
    static QStringList roles();
    QVariantMap to_map() const;
    bool operator==(const FileRow&) const = default;
};

// Tile colour of an app: FNV-1a 32 of the package or bundle id, modulo 12,
// picks one of twelve colours; an empty id takes colour 1.
QColor tile_color(const QString& app_id);

// A list model whose rows are maps from role name to value. The application
// hands over the whole list; rows at the same index are updated in place (a
// delegate keeps its hover and press), rows past the end are added or removed.
// `revision` moves with every change, for bindings that read rows with get().
class RowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("rows come from the application")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

public:
    explicit RowModel(QStringList roles, QObject* parent = nullptr);

    void set_rows(const std::vector<QVariantMap>& rows);
    template <class Row>
    void set_records(const std::vector<Row>& records) {
        std::vector<QVariantMap> rows;
        rows.reserve(records.size());
        for (const auto& r : records) rows.push_back(r.to_map());
        set_rows(rows);
    }

    int count() const { return static_cast<int>(rows_.size()); }
    int revision() const { return revision_; }
    Q_INVOKABLE QVariantMap get(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void revisionChanged();

private:
    QStringList roles_;
    std::vector<QVariantMap> rows_;
    int revision_ = 0;
};

}  // namespace quillet::ui
