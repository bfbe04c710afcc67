#pragma once

#include <QDate>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// Watches the switch "onoff" of section "updateLog" in the working directory's temp.ini. Each time
// the updater sets it, the worker packs temp.ini and the updater's three logs (only what the user
// owns: the temp dir is shared) into an archive named after its SHA-1 hash, resets the switch and
// hands the archive to the main thread, which stores it by FTP under
// "/PCClientUpdate/<year>/<month>/" on the upload server, within a deadline, and then removes it.
// The working directory may be the user's home: only files the uploader recorded as its own are
// ever removed (LeftoverRecord). A stop that cuts an upload short sets the switch again.
class UpdateLogUploader final : public QThread
{
    Q_OBJECT
public:
    explicit UpdateLogUploader(const QString &filePath, QObject *parent = nullptr);
    ~UpdateLogUploader() override;

    // False when no archive came of it (a warning says why, unless the uploader was stopped); the
    // archive of an earlier packing then stays where it is, for the upload it belongs to.
    bool packLogs(const QMap<QString, QString> &files, const QString &dir);
    void zipLogs(const QMap<QString, QString> &files, const QString &dir);

    // Seams for tests; set before the thread starts. The date source gives the day whose year and
    // month name the remote folder (the local date by default); a second of "sleeptime" lasts
    // secondMs milliseconds (1000 by default); an upload that has not ended after timeoutMs
    // (UploadTimeoutMs by default) is aborted and ends as failed.
    void setDateSource(std::function<QDate()> dateSource);
    void setSecondLength(int secondMs);
    void setUploadTimeout(int timeoutMs);

    static constexpr int UploadTimeoutMs = 5 * 60 * 1000;
    // Members are read from their files in blocks, so their size costs no memory; a larger source
    // is no log the updater writes (a sparse or runaway file) and is left out.
    static constexpr qint64 MaxMemberBytes = qint64(1) << 30;

signals:
    void beginUpload();

protected:
    void run() override;

private slots:
    void replyFinished(QNetworkReply *reply);
    void stopImmediately();
    void uploadImpl();

private:
    // Sleeps pause seconds or until stopped; false once stopped.
    bool pause(int seconds);
    bool stopped();
    // Writes the archive dir/temp.zip, a new file recorded as the uploader's, and gives it open in
    // fd; or gives why it failed, with nothing left there and fd -1.
    QString writeArchive(const QMap<QString, QString> &files, const QString &dir, int &fd);

    QString m_filePath;
    QString m_switchPath; // set by run()
    QString m_ftpBaseUrl;
    QString m_remoteUrl;
    QString m_userName;
    QString m_password;
    int m_port = 3747;
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_running = true;
    bool m_archiveWaiting = false; // packed, not yet taken by an upload
    QNetworkAccessManager *m_manager = nullptr;
    std::function<QDate()> m_dateSource;
    int m_secondMs = 1000;
    int m_uploadTimeoutMs = UploadTimeoutMs;
};
