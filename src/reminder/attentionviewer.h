#pragma once

#include <QQuickView>
#include <QRect>
#include <QString>

// The service's only window: a frameless, transparent, always-on-top tool window at the bottom-right
// corner of the primary screen that hosts the reminder card ("qrc:/main.qml"). The QML reaches it
// as "_attention_viewer".
class AttentionViewer final : public QQuickView
{
    Q_OBJECT
public:
    explicit AttentionViewer(QWindow *parent = nullptr);
    ~AttentionViewer() override;

signals:
    void showReminder(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void openClientRoom(const QString &roomId);

public slots:
    void showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName);

public:
    Q_INVOKABLE void setGeometry(int posx, int posy, int w, int h);
    Q_INVOKABLE void setGeometry(QRect geometry);
    Q_INVOKABLE void setAttentionViewerGeometry(int offsetX, int offsetY, int w, int h);
    Q_INVOKABLE void openRoom(const QString &roomId);
    Q_INVOKABLE void hideWindow();
    Q_INVOKABLE QString getAppPath();

private:
    void initWindow();
};
