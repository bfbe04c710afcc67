#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

// The computer's video controllers with their driver versions, read once at construction so that
// crash reports can name them.
class GraphicsCardInfo final : public QObject
{
    Q_OBJECT
public:
    explicit GraphicsCardInfo(QObject *parent = nullptr);
    ~GraphicsCardInfo() override;

    int count() const;
    QString name(int i) const;
    QString driverVersion(int i) const;

private:
    void queryVideoControllers();

    // (name, driver version) per controller kept, in enumeration order.
    QList<QPair<QString, QString>> m_cards;
};
