#pragma once
// The program's texts are UTF-8 std::strings; Qt's are QStrings.
#include <QString>
#include <string>

namespace quillet {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

}  // namespace quillet
