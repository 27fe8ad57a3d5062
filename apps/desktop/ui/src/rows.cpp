/*
 * Turns typed row structs into string-keyed maps and serves such maps to QML through one generic
 * list model. The model numbers its roles by their place in the list it is given, so a struct's
 * roles() and to_map() must agree on their keys. A new set of rows is compared with the old by
 * position, and views hear only of the rows that differ and of a tail added or removed. A stable
 * colour for an app id is picked here too.
 */
#include "quillet-ui/rows.h"

#include <algorithm>
#include <array>

namespace quillet::ui {

// Place gives the role number: deviceId is Qt::UserRole, wifi is Qt::UserRole + 5. A key left out
// of to_map() would read as an invalid value in a view.
QStringList AppleDeviceRow::roles() { return {"deviceId", "stateWord", "detail", "name", "selected", "wifi"}; }
QVariantMap AppleDeviceRow::to_map() const {
    return {{"deviceId", device_id}, {"stateWord", state_word}, {"detail", detail},
            {"name", name},          {"selected", selected},    {"wifi", wifi}};
}

QStringList AdbDeviceRow::roles() { return {"detail", "name", "ready", "selected", "usbAndWifi", "canSwitchToWifi"}; }
QVariantMap AdbDeviceRow::to_map() const {
    return {{"detail", detail},
            {"name", name},
            {"ready", ready},
            {"selected", selected},
            {"usbAndWifi", usb_and_wifi},
            {"canSwitchToWifi", can_switch_to_wifi}};
}

QStringList DeviceListRow::roles() {
    return {"platform", "stateWord", "detail", "name", "filesReady", "canOwnWindow", "selected"};
}
QVariantMap DeviceListRow::to_map() const {
    return {{"platform", platform},      {"stateWord", state_word},        {"detail", detail},    {"name", name},
            {"filesReady", files_ready}, {"canOwnWindow", can_own_window}, {"selected", selected}};
}

QStringList PhoneAppRow::roles() { return {"initials", "name", "detail", "tileColor"}; }
QVariantMap PhoneAppRow::to_map() const {
    return {{"initials", initials}, {"name", name}, {"detail", detail}, {"tileColor", tile_color}};
}

QStringList DotTile::roles() { return {"image", "x", "y", "width", "height"}; }
QVariantMap DotTile::to_map() const {
    return {{"image", image}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

QStringList FolderShortcut::roles() { return {"icon", "label", "path"}; }
QVariantMap FolderShortcut::to_map() const { return {{"icon", icon}, {"label", label}, {"path", path}}; }

QStringList FileRow::roles() { return {"date", "icon", "name", "size", "isFolder"}; }
QVariantMap FileRow::to_map() const {
    return {{"date", date}, {"icon", icon}, {"name", name}, {"size", size}, {"isFolder", is_folder}};
}

QColor tile_color(const QString& app_id) {
    static constexpr std::array<QRgb, 12> colors{0xFFEF4444, 0xFFF97316, 0xFFF59E0B, 0xFF84CC16,
                                                 0xFF22C55E, 0xFF14B8A6, 0xFF06B6D4, 0xFF3B82F6,
                                                 0xFF6366F1, 0xFF8B5CF6, 0xFFD946EF, 0xFFEC4899};
    // The loop would agree: with no bytes the hash stays 0x811C9DC5, and that modulo 12 is 1.
    if (app_id.isEmpty()) return QColor::fromRgba(colors[1]);
    std::uint32_t hash = 0x811C9DC5u;
    for (const char byte : app_id.toUtf8()) {
        // Where char is signed, a byte from 0x80 up would otherwise sign-extend and flip the
        // hash's upper 24 bits as well.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x01000193u;
    }
    return QColor::fromRgba(colors[hash % 12]);
}

RowModel::RowModel(QStringList roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

// There is no move detection: going from A, B to X, A, B reports rows 0 and 1 as changed and row 2
// as inserted.
void RowModel::set_rows(const std::vector<QVariantMap>& rows) {
    if (rows == rows_) return;
    const std::size_t old_count = rows_.size();
    const std::size_t common = std::min(old_count, rows.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (rows_[i] == rows[i]) continue;
        QList<int> changed;
        for (int f = 0; f < roles_.size(); ++f)
            if (rows_[i].value(roles_[f]) != rows[i].value(roles_[f])) changed.push_back(Qt::UserRole + f);
        rows_[i] = rows[i];
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at, changed);
    }
    if (rows.size() < old_count) {
        // Both ends are inclusive: from 5 rows to 3 this names rows 3 to 4. The vector must change
        // between the begin and end calls.
        beginRemoveRows({}, static_cast<int>(common), static_cast<int>(old_count) - 1);
        rows_.resize(common);
        endRemoveRows();
    } else if (rows.size() > old_count) {
        beginInsertRows({}, static_cast<int>(common), static_cast<int>(rows.size()) - 1);
        rows_.insert(rows_.end(), rows.begin() + static_cast<std::ptrdiff_t>(common), rows.end());
        endInsertRows();
    }
    // Reached only after a real change, with the rows already final, so handlers read the new
    // state.
    ++revision_;
    if (rows_.size() != old_count) emit countChanged();
    emit revisionChanged();
}

QVariantMap RowModel::get(int row) const {
    if (row < 0 || row >= count()) return {};
    return rows_[static_cast<std::size_t>(row)];
}

int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// An invalid index has row -1, and built-in roles such as Qt::DisplayRole lie below Qt::UserRole,
// so both give an empty value.
QVariant RowModel::data(const QModelIndex& index, int role) const {
    const int r = index.row();
    const int field = role - Qt::UserRole;
    if (r < 0 || r >= count() || field < 0 || field >= roles_.size()) return {};
    return rows_[static_cast<std::size_t>(r)].value(roles_[field]);
}

QHash<int, QByteArray> RowModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i].toUtf8());
    return names;
}

}  // namespace quillet::ui
