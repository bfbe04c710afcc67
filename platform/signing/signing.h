#pragma once

// The request-signing library: two signing entries, the release of a code, and the raw aid.
//
// GenerateAuthCode / GenerateAuthCodeLive
//   Take the NUL-terminated UTF-8 signing input exactly as the caller built it and return a new
//   NUL-terminated code: the lower-case hex HMAC-SHA256 of the input's bytes, keyed with the
//   release secret (GenerateAuthCode) or the live secret (GenerateAuthCodeLive) from the
//   deployment settings, group "Signing", keys "releaseSecret" and "liveSecret". A missing secret
//   signs with an empty key, which the platform refuses. A null input is signed as the empty text.
//   The code belongs to this layer's allocator: the caller copies it and hands the pointer back to
//   FreeAuthCode exactly once; it must never go to free() or delete.
//
// FreeAuthCode
//   Releases a code returned by one of the two entries. A null pointer is ignored.
//
// GetAid
//   Writes the raw aid, the bytes of the setting "Signing"/"rawAid" as they stand in the file, into
//   the caller's zeroed buffer of 255 bytes: at most 254 bytes, then a terminating NUL. Without the
//   setting the buffer stays zero.
//
// All four are called on the main thread; they never log the input, a secret or a code.

extern "C" {

char *GenerateAuthCode(const char *text);
char *GenerateAuthCodeLive(const char *text);
void FreeAuthCode(char *code);
void GetAid(char *buffer);

}

namespace zvsigning {

constexpr int AidBufferSize = 255;

// Codes handed out and not yet released; lets callers check that each code is freed once.
int outstandingAuthCodes();

} // namespace zvsigning
