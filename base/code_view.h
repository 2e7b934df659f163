// The K code arrays of the observations as the caller gave them: four-byte
// ints, or codes of one or two bytes. The dense scan of the observations
// reads narrow codes in their own width; every other reader takes the codes
// as ints through the conversion to const int* const*, which for narrow codes
// widens them into int arrays on its first use (kept for the call, shared by
// every copy of the view). A call whose readers are all on the dense path
// thus never widens.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tlm {

// Int copies of narrow code arrays, made once on first request.
class widened_codes {
  public:
    widened_codes(int n, int K, const void* const* columns, int bytes)
        : n_(n), K_(K), columns_(columns), bytes_(bytes) {}
    widened_codes(const widened_codes&) = delete;
    widened_codes& operator=(const widened_codes&) = delete;
    // The K int arrays; safe to call from several threads at once.
    const int* const* ints();
    // Whether the int copies have been made.
    bool made() const { return made_.load(std::memory_order_acquire); }

  private:
    int n_, K_;
    const void* const* columns_;
    int bytes_;
    std::once_flag once_;
    std::atomic<bool> made_{false};
    std::vector<std::vector<int>> store_;
    std::vector<const int*> pointers_;
};

struct code_view {
    const int* const* int_codes = nullptr;       // four-byte codes (else null)
    const void* const* narrow_codes = nullptr;   // codes of `bytes` bytes (else null)
    int bytes = 4;                               // 1, 2 or 4
    widened_codes* widened = nullptr;            // where narrow codes are widened

    code_view() = default;
    code_view(const int* const* ints) : int_codes(ints) {}  // NOLINT: the common form
    code_view(const void* const* narrow, int code_bytes, widened_codes* into)
        : narrow_codes(narrow), bytes(code_bytes), widened(into) {}

    // Whether the K arrays were given at all (does not widen).
    bool present() const { return int_codes || narrow_codes; }
    // Whether margin k's array was given (does not widen).
    bool present(int k) const {
        return int_codes ? int_codes[k] != nullptr : narrow_codes && narrow_codes[k] != nullptr;
    }
    // The codes as ints, narrow ones widened on first use.
    operator const int* const*() const {  // NOLINT: readers take the codes as ints
        return int_codes ? int_codes : (widened ? widened->ints() : nullptr);
    }
};

}  // namespace tlm
