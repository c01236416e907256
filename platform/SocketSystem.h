// Internal to the socket layer: the few calls BlockSocket makes on the
// operating system's sockets, one implementation per system
// (platform/posix/Socket.cpp, platform/win32/Socket.cpp). Everything that is
// the same on every system — the read buffer and line rules, which of the
// resolved addresses are tried in which order, a socket made by Bind only
// reaching addresses of its own family — is in platform/Socket.cpp.
//
// Every function returns a socket error code (platform/Socket.h; 0 = none)
// unless it says otherwise. A handle is the system's socket as an integer;
// -1 means none. Not thread-safe beyond what the system's calls are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::socket_system {

// One address a look-up gave: its family and the system's record of it (only
// the system's part reads the record).
struct Address {
  int Family = 0;
  bool IPv4 = false;
  const void* Record = nullptr;
};

// The addresses of one look-up, in the system's order; the records stay valid
// until the list ends.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList();
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  std::vector<Address> Addresses;
  void* Head = nullptr;  // the system's own list, freed by the destructor
};

// Looks up host (an IP literal without brackets, a name, or "" for none) and
// port (digits; "" counts as 0). `passive`: numeric addresses to bind to.
int Resolve(const std::string& host, const std::string& port, bool passive, AddressList& list);

// A new TCP socket of the family that child processes do not inherit, with
// buffers of at least BlockSocket::kBufferSize; its handle into `handle`.
int NewSocket(int family, std::intptr_t& handle);
// The family of the socket's own address; 0 when it cannot be told.
int FamilyOf(std::intptr_t handle);
int Bind(std::intptr_t handle, const Address& address);
// Connects, waiting at most timeoutMs (-1 = as long as the system tries);
// kSocketTimedOut when the time ran out.
int Connect(std::intptr_t handle, const Address& address, int timeoutMs);
void Close(std::intptr_t handle);

}  // namespace platform::socket_system
