#pragma once

// The P2P streaming SDK CVbyteP2P, as a relay on the loopback interface.
//
// Set-up
//   LoadAndInit(folder) loads the SDK (the folder is its working folder; it writes nothing there)
//   and is true for a non-empty folder. The setters store the deployment's package identifier (24
//   characters of a host name), version, application id (24 lower-case hex digits), application key
//   (16 letters and digits) and secret key (32 letters and digits); each is true when the SDK is
//   loaded and the value has that form. The stand-in plays with or without them. DisableDebug
//   silences the SDK's own diagnostic lines on standard error (they never carry a URL or a key).
//   Unload stops every instance as Unplay does, lets the waiting relay threads go and forgets the
//   settings.
//
// Instances
//   CreateInstance(onEvent, onError, userData) yields a new positive id, never reused in the
//   process, or -1 when the SDK is not loaded or SetMaxInstanceCount's limit (default 64) of
//   live instances is reached. An instance is live until it is unplayed, its playback fails (it
//   stops being live just before the failure is reported) or its relay ends. GetUserData(id) is
//   the userData given for an instance that is still known, null otherwise. An instance is known
//   until it is unplayed or its relay has ended: once the relay's last callback has returned, the
//   SDK frees the instance itself (its id then names nothing, and Unplay of it does nothing).
//   GetInstanceCount counts the live instances.
//
// Playback
//   PlayURL(id, url) starts the instance's relay on a thread of its own and is true; it is false
//   for an unknown id or an instance that already plays. A relay thread whose instance has ended
//   waits up to 30 s to serve a later PlayURL, so a play seldom waits for a thread to start. The outcome arrives through the callbacks,
//   each called with (code, text, id) from that thread; the text is valid during the call only.
//   When no thread can be started, the play fails at once: event EventOriginFailed ("cannot start
//   a relay thread: ...") is called back on the calling thread before PlayURL returns, and the
//   instance is freed as when its relay ends.
//   1. The URL is parsed: an empty one gives error PlayUrlEmpty, a scheme other than http or https
//      PlayUrlUnsupported, one without a usable host or port PlayUrlMalformed.
//   2. The origin is opened (up to five redirects followed). https verifies the certificate chain
//      against the system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
//      apply) and the host name; a failed check is a failure, never ignored. An origin that cannot
//      be reached, fails TLS, or answers with other than 2xx gives event EventOriginFailed with a
//      readable text.
//   3. On a 2xx answer the instance listens on 127.0.0.1 with a port the system picks and gives
//      event EventLocalUrl with "http://127.0.0.1:PORT/<token>", where the token is 128 random
//      bits. A GET for any other path is answered 404; the first GET for the path becomes the
//      player, and the listener then closes. Connections to the port are read side by side, each
//      given 2 s for its request line and headers; up to 256 wait at once, and a newcomer beyond
//      that closes the oldest, so connections that send nothing or dribble cannot keep the
//      player out.
//   4. The body (chunked or not) is forwarded to the player as it arrives, in large blocks, with
//      the origin's Content-Type and, when known, its length. Nothing is read from the origin while
//      the player does not take what was read before, so a slow player slows the origin and memory
//      stays bounded per instance (one 256 KiB block, or a 1 MiB kernel pipe when a plain-HTTP body
//      is moved from socket to socket with splice).
//   5. A stream that breaks off after step 3 (read or TLS failure, a body shorter than announced,
//      broken chunks, 60 s without data) gives an error in StreamBrokenFirst..StreamBrokenLast.
//      A relay that ends in any other way than a failure or Unplay (a body that ends as announced,
//      a player that goes away) gives event EventRelayEnded as the instance's last callback.
//   Unplay(id) stops the instance: when it returns, the instance's sockets are closed and it calls
//   back no more (called from the instance's own callback, the relay ends once that call returns).
//   Callbacks may arrive on several threads at once, one per playing instance.

class CVbyteP2P final
{
public:
    using Callback = int (*)(int code, const char *text, int instanceId);

    enum Code {
        EventLocalUrl = 10010001,
        EventRelayEnded = 10010003,
        EventOriginFailed = 10010005,
        PlayUrlEmpty = 10001000,
        PlayUrlUnsupported = 10001001,
        PlayUrlMalformed = 10001002,
        StreamReadFailed = 10011000,
        StreamTruncated = 10011001,
        StreamTlsFailed = 10011002,
        StreamBadChunk = 10011003,
        StreamStalled = 10011004,
        StreamBrokenFirst = StreamReadFailed,
        StreamBrokenLast = StreamStalled,
    };

    CVbyteP2P() = delete;

    static bool LoadAndInit(const char *folder);
    static bool SetPackage(const char *package);
    static bool SetVersion(const char *version);
    static bool SetAppId(const char *appId);
    static bool SetAppKey(const char *appKey);
    static bool SetSecretKey(const char *secretKey);
    static void DisableDebug();
    static int CreateInstance(Callback onEvent, Callback onError, void *userData);
    static bool PlayURL(int instanceId, const char *url);
    static void Unplay(int instanceId);
    static void *GetUserData(int instanceId);
    static int GetInstanceCount();
    static void SetMaxInstanceCount(int count);
    static void Unload();
};
