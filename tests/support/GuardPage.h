// Memory that ends at an inaccessible page, and a way to run code that may read into it: shows
// that a reader stops at the last slot it was given. Header-only, host (Linux, x86-64) only.
#pragma once

#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::test {

// Bytes of zeros mapped read-write up to Top(), then one PROT_NONE page.
class GuardedRegion {
public:
  explicit GuardedRegion(std::size_t Size) {
    Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Usable = (Size + Page - 1) / Page * Page;
    void *Map =
        mmap(nullptr, Usable + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Map == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    Base = static_cast<std::uint8_t *>(Map);
    if (mprotect(Base + Usable, Page, PROT_NONE) != 0) {
      ADD_FAILURE() << "mprotect failed";
    }
  }
  ~GuardedRegion() {
    if (Base != nullptr) {
      munmap(Base, Usable + Page);
    }
  }
  GuardedRegion(const GuardedRegion &) = delete;
  GuardedRegion &operator=(const GuardedRegion &) = delete;

  std::uint8_t *Top() const { return Base + Usable; } // the first inaccessible byte
  // Count zeroed slots that end right at the guard page.
  std::uint64_t *SlotsBeforeGuard(std::size_t Count) const {
    std::uint64_t *Slots = reinterpret_cast<std::uint64_t *>(Top()) - Count;
    std::memset(Slots, 0, Count * sizeof(std::uint64_t));
    return Slots;
  }

private:
  std::size_t Page = 0, Usable = 0;
  std::uint8_t *Base = nullptr;
};

namespace guard_detail {
inline sigjmp_buf &Jump() {
  static sigjmp_buf Buffer;
  return Buffer;
}
inline void *volatile &FaultAddress() {
  static void *volatile Address = nullptr;
  return Address;
}
inline void OnFault(int, siginfo_t *Info, void *) {
  FaultAddress() = Info->si_addr;
  siglongjmp(Jump(), 1);
}
} // namespace guard_detail

// Runs Body; the address of the first access that faulted, or nullptr when none did. Only for code
// that keeps no state a jump out of it could break (the engine, the channel before it records).
template <typename F> void *FaultingAccess(F &&Body) {
  struct sigaction Catch {};
  struct sigaction Previous {};
  Catch.sa_sigaction = guard_detail::OnFault;
  Catch.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Catch.sa_mask);
  sigaction(SIGSEGV, &Catch, &Previous);
  guard_detail::FaultAddress() = nullptr;
  if (sigsetjmp(guard_detail::Jump(), 1) == 0) {
    Body();
  }
  sigaction(SIGSEGV, &Previous, nullptr);
  return guard_detail::FaultAddress();
}

} // namespace quorvel::test
