#pragma once
// The datagrams of the broadcast relay as plain functions: the upper system's
// trade-report datagrams split into the messages that are queued, the target
// of each message, the subscription datagrams the gateway sends, and the
// registrations of local clients. No sockets, no state: the relay and the
// fuzz target call the same code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// The longest datagram the relay's sockets read whole; a longer one is
// dropped unread.
inline constexpr size_t kMaxDatagramSize = 1024;

// Message types that are relayed; any other is skipped.
inline bool IsRelayedType(char type) { return type == '1' || type == '3' || type == '8'; }

// The five length digits of a message: leading blanks, then decimal digits
// only (leading zeros allowed). Anything else, a sign included, is not a
// number and reads as 0, so every message takes at least its six leading
// bytes and the receive loop always moves on.
int32_t ReadLengthDigits(std::string_view five);

// What one datagram gives the queue.
struct TDatagramMessages {
  std::vector<std::string> Messages;  // in order, each exactly as it is relayed
  // Type "3" reports that the 2.5 status re-coding emptied: dropped, never queued.
  int32_t Emptied = 0;
};

// Splits a broadcast datagram's text (already cut at its NUL in subscription
// mode) into its messages. A text starting with "2" is scrambled: each pass
// unscrambles what is left, and the cut is made in the scrambled text, so a
// scrambled datagram gives at most its first message. Stops at a pass that
// is blank or shorter than six bytes and at a message whose body is shorter
// than its length digits say; messages found before stay.
TDatagramMessages SplitBroadcastDatagram(std::string_view text, bool backEnd25Mode);

// The text of a datagram received in subscription mode: its bytes up to the
// first NUL among them.
std::string_view SubscriptionText(std::string_view bytes);

// Whom a message goes to.
struct TRelayTarget {
  bool All = false;    // type "8": every registered client
  int32_t Id = 0;      // types "1" and "3": the account; 0 when missing or not a number
};
// Type "1": field 2 of the part before the first "&", split at each "|" byte;
// type "3": field 10 split at each "," byte; the six leading bytes belong to
// field 0. Any other type has the target 0.
TRelayTarget RelayTargetOf(std::string_view message);

// The subscription datagram: 0x01, ",32767|", the command, "||3|".
// Login: 17 bytes, KeepConnect: 23 bytes, no terminating NUL.
std::string SubscriptionDatagram(bool login);

// A local client's registration datagram, read.
struct TRegistration {
  int32_t Kind = 0;    // 0, 1 or 2 for the first byte 1, 2 or 3
  int32_t Id = -1;     // field 0; -1 when it is not a number
  bool Leave = false;  // field 1 is "LoginOut" or "LogOut"
};
// nullopt when the first byte is not 1, 2 or 3 (the datagram is ignored).
// The text is the bytes after the first one, up to the first NUL among them.
std::optional<TRegistration> ParseRegistration(std::string_view datagram);

// A decimal integer as the relay reads ids: leading blanks, an optional sign
// and digits that fit 32 bits; false for anything else.
bool ReadDecimalId(std::string_view text, int32_t& out);

}  // namespace kelv
