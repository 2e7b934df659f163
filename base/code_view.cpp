// Narrow codes widened into ints, once.
#include "base/code_view.h"

#include <cstddef>

namespace tlm {
namespace {

// Widens each given one- or two-byte column into its own int vector under a call_once, so that
// concurrent first readers wait for a single conversion and then share one pointer table.
template <class T>
void widen(const void* column, int n, std::vector<int>& out) {
    const T* codes = static_cast<const T*>(column);
    out.assign(codes, codes + n);
}

}  // namespace

const int* const* widened_codes::ints() {
    std::call_once(once_, [this] {
        store_.resize(static_cast<std::size_t>(K_));
        // The extra entry keeps data() non-null even when K is 0, and an absent column keeps its
        // null pointer.
        pointers_.assign(static_cast<std::size_t>(K_) + 1, nullptr);
        for (int k = 0; k < K_; ++k) {
            const void* column = columns_[k];
            if (!column) continue;
            std::vector<int>& out = store_[static_cast<std::size_t>(k)];
            if (bytes_ == 1)
                widen<std::int8_t>(column, n_, out);
            else
                widen<std::int16_t>(column, n_, out);
            pointers_[static_cast<std::size_t>(k)] = out.data();
        }
        made_.store(true, std::memory_order_release);
    });
    return pointers_.data();
}

}  // namespace tlm
