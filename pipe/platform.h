// The calls the guest code makes into the platform's libraries: liblog for
// the platform log, libcutils for system properties and local sockets.
// Declared with C linkage and the platform's own signatures, so the platform's
// libraries and the stand-ins under platform/ are interchangeable.
#pragma once

extern "C" {

// Platform log priorities used by this system.
inline constexpr int ORVANE_LOG_INFO = 4;
inline constexpr int ORVANE_LOG_ERROR = 6;

int __orvane_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Longest property value, terminating zero included.
inline constexpr int PROPERTY_VALUE_MAX = 92;

// Copies the value of `key`, or `default_value` when it is not set, into
// `value` (PROPERTY_VALUE_MAX bytes), zero-terminated; returns its length.
int property_get(const char* key, char* value, const char* default_value);

// Local socket namespace reserved for the platform's own sockets.
inline constexpr int ORVANE_SOCKET_NAMESPACE_RESERVED = 1;

// Connects a socket of `type` to the local socket `name` in `namespace_id`;
// returns its descriptor, or a negative value when no connection was made.
int socket_local_client(const char* name, int namespace_id, int type);
}
