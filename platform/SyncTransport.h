#pragma once
// Our stand-in for the synchronous upper link's transport: blocking connect,
// send and receive of whole messages with timeouts in seconds, and the error
// codes the link reacts to. On the wire each message is a 4-byte
// little-endian length followed by that many bytes, over TCP; a length past
// kMaxMessage is refused (on receipt it closes the connection).
//
// Handles are small positive ints; every call on an unknown handle returns an
// error. The text of the last error is kept per thread (GBK).

#include <cstdint>
#include <string>

namespace kelv::synctransport {

inline constexpr uint16_t kProtocolTcp = 1;
inline constexpr uint16_t kProtocolSpx = 2;

// Codes of failed calls. The first three are the socket codes of an aborted,
// reset and timed-out connection; 18005 is any other loss of the connection,
// 18031 a receive that timed out with the connection intact.
inline constexpr int kErrConnAborted = 10053;
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnection = 18005;
inline constexpr int kErrRecvTimeout = 18031;
// Not-a-connection, message too long, refused connect, unsupported protocol.
inline constexpr int kErrBadHandle = 10038;
inline constexpr int kErrMsgSize = 10040;
inline constexpr int kErrRefused = 10061;
inline constexpr int kErrProtocol = 10043;

inline constexpr int32_t kMaxMessage = 4 * 1024 * 1024;
// A connect that gets no answer gives up after this many seconds.
inline constexpr int kConnectTimeoutSec = 10;

int Startup();
// Closes every connection still open.
void Cleanup();

// Returns a handle, or a negative value (GetLastErrorMsg says why).
int Connect(uint16_t protocol, const char* address, uint16_t port);
// 0 on success.
int Disconnect(int handle);
// 0 when the whole message was handed to the connection. A send that cannot
// finish within timeoutSec leaves half a message on the wire, so the
// connection is dropped and 10060 returned.
int Send(int handle, const void* buffer, int32_t length, int timeoutSec);
// 0 with one whole message: *data stays valid until the next Recv or
// Disconnect of this handle. 18031 when none completed within timeoutSec;
// bytes of a message already received are kept for the next call.
int Recv(int handle, const uint8_t** data, int32_t* length, int timeoutSec);
// Text of the last failure on this thread (GBK), empty when none.
std::string GetLastErrorMsg();
int GetLastErrorCode();
// The code a socket error (errno) is reported with.
int CodeOfSocketError(int errnoValue);

// The other end, for the simulated upper system and tests.
// Listens on address:port (port 0: any free port, given back in *boundPort).
int Listen(const char* address, uint16_t port, uint16_t* boundPort);
// Waits up to timeoutMs for a connection on a listening handle; returns a
// connection handle, or a negative value (-kErrRecvTimeout when none came).
int Accept(int listenHandle, int timeoutMs);
// Drops a connection with a reset instead of an orderly close.
int Reset(int handle);
// Handles currently open (connections and listeners).
int OpenHandleCount();

}  // namespace kelv::synctransport
