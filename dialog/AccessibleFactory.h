#pragma once
// How a widget class of ours gets the accessible interface it needs: Qt asks
// every installed factory by the class's name, once for each widget.

#include <QAccessible>
#include <QObject>
#include <QString>
#include <QWidget>

namespace trelvo {

// `Interface` names the widget class it serves (`ClassName`, as Qt's meta
// object spells it) and is made from the widget.
template <typename Interface>
QAccessibleInterface* MakeAccessible(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType() ||
        className != QLatin1String(Interface::ClassName)) {
        return nullptr;
    }
    return new Interface(static_cast<QWidget*>(object)); // Qt's cache owns it
}

// Once per interface, from the constructor of the widget it serves.
template <typename Interface> void InstallAccessible() {
    static const bool installed = [] {
        QAccessible::installFactory(MakeAccessible<Interface>);
        return true;
    }();
    static_cast<void>(installed);
}

} // namespace trelvo
