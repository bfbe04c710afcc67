#pragma once

#include <QObject>

// Counts the replies a web request (an HttpRequest or a statistics Point) has handled: each ends in
// exactly one outcome, where a success without "data" reports serverErrorReceived(0) and then
// unexpectedJsonReceived. An object without those signals gets a counter that stays at 0.
class ReplyCounter final : public QObject
{
    Q_OBJECT
public:
    explicit ReplyCounter(QObject *request);

    int count = 0;

private slots:
    void onFailed();
    void onServerError(int errorCode);
    void onUnexpectedJson();

private:
    bool m_afterSuccess = false;
};
