// A callback slot of the window interface: the application installs a handler,
// the UI (or the application) invokes it. With no handler it returns the
// result type's default (false, 0, empty).
#pragma once

#include <QJsonObject>
#include <QJSValue>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quillet::ui {

// Values that arrive from QML (numbers as double, objects as QJSValue) turned
// into the C++ argument types of a callback.
template <class T>
T from_qml(const QVariant& v) {
    if constexpr (std::is_same_v<T, QJsonObject>) {
        if (v.canConvert<QJSValue>() && v.userType() == qMetaTypeId<QJSValue>())
            return QJsonObject::fromVariantMap(v.value<QJSValue>().toVariant().toMap());
        if (v.userType() == QMetaType::QJsonObject) return v.toJsonObject();
        return QJsonObject::fromVariantMap(v.toMap());
    } else if constexpr (std::is_same_v<T, QString>) {
        return v.isValid() && !v.isNull() ? v.toString() : QString();
    } else {
        return v.value<T>();
    }
}

template <class T>
QVariant to_qml(const T& value) {
    if constexpr (std::is_same_v<T, QJsonObject>) return value.toVariantMap();
    else return QVariant::fromValue(value);
}

template <class Sig>
class Callback;

template <class R, class... A>
class Callback<R(A...)> {
public:
    using Handler = std::function<R(A...)>;

    // Replacing a handler from inside its own call would free the running
    // function: that is a programming error.
    void set(Handler handler) {
        if (depth_ > 0) {
            std::fputs("quillet-ui: a callback handler was replaced while it was running\n", stderr);
            std::abort();
        }
        handler_ = std::move(handler);
    }
    bool installed() const { return static_cast<bool>(handler_); }

    R operator()(A... args) const {
        if (!handler_) {
            if constexpr (std::is_void_v<R>) return;
            else return R{};
        }
        struct Depth {
            int& d;
            explicit Depth(int& depth) : d(depth) { ++d; }
            ~Depth() { --d; }
        } guard(depth_);
        return handler_(std::forward<A>(args)...);
    }

    // Called from QML with loosely typed arguments; missing ones take defaults.
    QVariant invoke_from_qml(const QVariantList& args) const {
        return invoke_indexed(args, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    QVariant invoke_indexed(const QVariantList& args, std::index_sequence<I...>) const {
        if constexpr (std::is_void_v<R>) {
            (*this)(from_qml<std::decay_t<A>>(args.value(I))...);
            return {};
        } else {
            return to_qml((*this)(from_qml<std::decay_t<A>>(args.value(I))...));
        }
    }

    Handler handler_;
    mutable int depth_ = 0;
};

}  // namespace quillet::ui
