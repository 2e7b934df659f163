// The margin arguments both entries take (K code arrays, the category counts,
// K target arrays): their lengths checked, and turned into the pointers and
// settings the library's entries read.
#include <string>
#include <vector>

#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {

// Arguments pass through here in two stages: the checks prove that list lengths agree, then the
// pointer builders index those lists without checking again. Here the code arrays are brought to
// one element width: arrays of equal width keep it, and any mixture becomes 4 bytes, so widths 1
// and 4 give 4. The pointers borrow from arrays that must outlive them, and the settings likewise
// hold the address of the caller's hooks.
code_arrays code_arrays_of(const std::vector<code_arg>& codes) {
    code_arrays out;
    out.bytes = codes.empty() ? 4 : codes.front().bytes;
    for (const auto& c : codes)
        if (c.bytes != out.bytes) out.bytes = 4;
    for (const auto& c : codes) {
        if (c.bytes == out.bytes)
            out.arrays.push_back(c.array);
        else
            out.arrays.push_back(int_array::ensure(c.array));  // a narrow array among wider ones
        // A converted array is owned only by out.arrays, so that vector must be kept as long as
        // the pointers are used.
        out.pointers.push_back(out.arrays.back().data());
    }
    // The extra null keeps data() non-null when there are no margins; pointers is therefore one
    // longer than arrays.
    out.pointers.push_back(nullptr);
    return out;
}

std::vector<int> int_values(const std::vector<int_arg>& args) {
    std::vector<int> values;
    for (const auto& a : args) values.push_back(a.value);
    return values;
}

void check_margin_count(int K, std::size_t n_codes, const std::vector<int>& cat_counts,
                        std::size_t n_targets, const margin_arg_names& names) {
    auto length_error = [K](const char* name, std::size_t got) {
        return py::value_error(std::string(name) + " must have length K=" + std::to_string(K) +
                               " (got " + std::to_string(got) + ")");
    };
    // A negative K becomes the largest size_t here, but the K < 0 test below throws first,
    // reporting it as a codes length error. K = 0 with empty lists passes.
    const std::size_t k_len = static_cast<std::size_t>(K < 0 ? -1 : K);
    if (K < 0 || n_codes != k_len) throw length_error(names.codes, n_codes);
    if (cat_counts.size() != k_len) throw length_error(names.cat_counts, cat_counts.size());
    if (n_targets != k_len) throw length_error(names.targets, n_targets);
}

// Needs check_margin_count to have run, since cat_counts is indexed by the position in targets. A
// negative category count matches no array size and is refused here.
void check_target_lengths(const std::vector<int>& cat_counts,
                          const std::vector<double_array>& targets, const margin_arg_names& names) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const py::ssize_t count = targets[k].size();
        if (count != cat_counts[k])
            throw py::value_error(std::string(names.targets) + "[" + std::to_string(k) +
                                  "] length " + std::to_string(count) + " but " + names.cat_counts +
                                  "[" + std::to_string(k) + "] expects " +
                                  std::to_string(cat_counts[k]));
    }
}

margin_pointers pointers_of(const std::vector<int_array>& codes,
                            const std::vector<double_array>& targets,
                            std::vector<int>& cat_counts) {
    // Reserved capacity keeps data() non-null even for K = 0, so that the
    // entry reports the real fault ("K must be > 0").
    margin_pointers p;
    p.codes.reserve(codes.size() + 1);
    p.targets.reserve(targets.size() + 1);
    cat_counts.reserve(cat_counts.size() + 1);
    for (const auto& a : codes) p.codes.push_back(a.data());
    for (const auto& a : targets) p.targets.push_back(a.data());
    return p;
}

tlm::calib_params settings_with_hooks(const py::dict& params, const py::object& log_callable,
                                      call_hooks& hooks) {
    tlm::calib_params settings = settings_from(params);
    // Without a callable, or with verbose at 0, log_fn stays as settings_from left it.
    if (!log_callable.is_none() && settings.verbose > 0) {
        // A borrowed reference: call_hooks does not release it, so log_callable must outlive the
        // run.
        hooks.log_callable = log_callable.ptr();
        settings.log_fn = log_forward;
        settings.log_user_data = &hooks;
    }
    // Set whether or not logging is on. It also stops the run after log_forward has kept an
    // interrupt, because signal_check returns true once hooks->type is set.
    settings.cancel_fn = signal_check;
    settings.cancel_user_data = &hooks;
    return settings;
}

}  // namespace tlm_py
