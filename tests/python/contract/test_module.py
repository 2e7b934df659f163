"""The _tallowmere module: docstrings, signature, argument checks, settings
dictionary, result dictionary and the log callable."""

import numpy as np
import pytest

import _tallowmere as tlm

RESULT_KEYS = [
    "status", "iterations", "max_error", "algorithm_used", "message", "n_bounds_violated",
    "n_bounds_clamped", "mean_error", "kl", "chi2", "l1_weight_change", "grake_norm",
    "convergence_metric", "convergence_rule", "convergence_tol", "convergence_iter",
    "convergence_solver_objective", "convergence_minimized_metric", "best_error", "best_iter",
    "sor_min_omega", "sor_n_damped", "sor_omega_mean", "sor_any_latched", "sor_n_pinned_fb",
    "sor_n_warmup_fb", "sor_n_conv_fb", "sor_n_resid_grew", "sor_n_monotone_cd",
    "alm_capacity_mu_final", "alm_n_growth_events", "alm_max_dual_norm", "alm_sum_drift",
    "metric_first_check", "metric_prev_check", "prev_check_iter", "homotopy_levels_used",
    "homotopy_final_factor", "greedy_sweeps_taken", "eta_final", "min_alpha_seen", "final_alpha",
    "n_cells_active", "first_algorithm", "retry_status", "deff_reached", "deff_multiplier", "deff_smallest",
]


def small_problem(n=60, seed=0):
    rng = np.random.default_rng(seed)
    w = rng.uniform(0.5, 2.0, n)
    g = [rng.integers(0, 2, n).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    t = [np.array([0.45, 0.55]), np.array([0.2, 0.3, 0.5])]
    return n, 2, w, g, [2, 3], t


RAKING = {"algorithm": 3}


def test_module_and_function_documentation():
    assert tlm.__doc__ == "tallowmere C API bindings"
    doc = tlm.calibrate.__doc__
    assert doc.splitlines()[0] == (
        "calibrate(n: int, K: int, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
        "group_ids: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, "
        "numpy.int8 | numpy.int16 | numpy.int32]], "
        "cat_counts: collections.abc.Sequence[int], "
        "targets: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64]], "
        "params: dict = {}, log_callable: object = None, *, "
        "numeric: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64]] | None = None, "
        "numeric_means: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, "
        "row_lo: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, "
        "row_hi: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None) "
        "-> tuple")
    assert doc.rstrip().endswith("Calibrate survey weights; the caller's weights are only read. Returns "
                                 "(status, weights, result_dict): the calibrated weights in a new array.")
    assert "log_callable" not in dir(tlm)
    assert {"calibrate"} <= set(dir(tlm))


def test_positional_and_keyword_calls_agree_and_params_default_to_empty():
    n, K, w, g, c, t = small_problem()
    s1, w1, r1 = tlm.calibrate(n, K, w, g, c, t, RAKING)
    s2, w2, r2 = tlm.calibrate(n=n, K=K, weights=w, group_ids=g, cat_counts=c, targets=t,
                               params=RAKING, log_callable=None)
    assert s1 == s2 == 0
    np.testing.assert_array_equal(w1, w2)
    assert r1 == r2
    status, _, res = tlm.calibrate(n, K, w, g, c, t)  # defaults: the automatic choice
    assert res["status"] == status


def test_result_dictionary_has_its_keys_in_order_and_the_callers_weights_stay():
    n, K, w, g, c, t = small_problem()
    before = w.copy()
    status, out, res = tlm.calibrate(n, K, w, g, c, t, RAKING)
    assert list(res) == RESULT_KEYS
    assert status == res["status"] == 0
    np.testing.assert_array_equal(w, before)
    assert out is not w and out.dtype == np.float64 and out.shape == (n,)
    assert out.sum() == pytest.approx(n)
    for key in RESULT_KEYS:
        expected = str if key == "message" else (float if isinstance(res[key], float) else int)
        assert type(res[key]) is expected, key


@pytest.mark.parametrize("mutate, message", [
    (lambda a: a.update(weights=a["weights"].reshape(-1, 1)), "weights must be 1D array of length n"),
    (lambda a: a.update(n=a["n"] + 1), "weights must be 1D array of length n"),
    (lambda a: a.update(K=3), "group_ids_list must have length K=3 (got 2)"),
    (lambda a: a.update(cat_counts=[2]), "cat_counts_list must have length K=2 (got 1)"),
    (lambda a: a.update(targets=a["targets"][:1]), "targets_list must have length K=2 (got 1)"),
    (lambda a: a["group_ids"].__setitem__(1, a["group_ids"][1][:-1]), "group_ids[k] length must equal n"),
    (lambda a: a["targets"].__setitem__(1, np.array([0.1, 0.2, 0.3, 0.4])),
     "targets_list[1] length 4 but cat_counts_list[1] expects 3"),
])
def test_shape_errors(mutate, message):
    n, K, w, g, c, t = small_problem()
    args = dict(n=n, K=K, weights=w.copy(), group_ids=list(g), cat_counts=list(c), targets=list(t))
    mutate(args)
    with pytest.raises(ValueError) as err:
        tlm.calibrate(**args)
    assert str(err.value) == message


def test_group_ids_of_two_dimensions_with_n_elements_pass():
    n, K, w, g, c, t = small_problem()
    g2 = [g[0].reshape(6, 10), g[1]]
    assert tlm.calibrate(n, K, w, g2, c, t, RAKING)[0] == 0


def test_argument_conversions():
    n, K, w, g, c, t = small_problem()
    reference = tlm.calibrate(n, K, w, g, c, t, RAKING)[1]
    converted = tlm.calibrate(n, K, list(w), [x.astype(np.int64) for x in g], c,
                              [list(x) for x in t], RAKING)[1]
    np.testing.assert_array_equal(reference, converted)
    with pytest.raises(TypeError):
        tlm.calibrate(float(n), K, w, g, c, t)
    with pytest.raises(TypeError):
        tlm.calibrate(n, K, w, g, ["2", "3"], t)


@pytest.mark.parametrize("params", [
    {"algorithm": 0.0}, {"inner_max_iter": 5.5}, {"max_weight": None}, {"verbose": "1"}, {"rule": None},
])
def test_settings_that_cannot_be_converted_raise_the_cast_error(params):
    n, K, w, g, c, t = small_problem()
    with pytest.raises(RuntimeError):
        tlm.calibrate(n, K, w, g, c, t, params)


def test_settings_dictionary_keys():
    n, K, w, g, c, t = small_problem()
    base = tlm.calibrate(n, K, w, g, c, t, RAKING)
    # an integer for a float key, None for the relaxation mode, and unknown or
    # result-only keys change nothing
    same = tlm.calibrate(n, K, w, g, c, t, dict(RAKING, max_weight=5, sor_omega_mode_id=None,
                                                 convergence_rule=2, no_such_key="x"))
    np.testing.assert_array_equal(base[1], same[1])
    assert base[2] == same[2]
    status, _, res = tlm.calibrate(n, K, w, g, c, t, dict(RAKING, metric=6, rule=2))
    assert status == 0 and res["convergence_metric"] == 6 and res["convergence_rule"] == 2
    status, out, res = tlm.calibrate(n, K, w, g, c, t, dict(RAKING, metric=9))
    assert status == 3 and res["message"].startswith("metric out of range [0,6]")
    np.testing.assert_array_equal(out, w)


def test_epsilon_is_accepted_as_a_number_and_changes_nothing():
    # Once a tolerance, now read by no method: exported as a key without
    # effect, still converted (a non-number raises), and every built method
    # returns the same weights and result with it as without it.
    assert tlm.settings_without_effect == frozenset({"epsilon"})
    assert tlm.settings["epsilon"] is float
    n, K, w, g, c, t = small_problem()
    for name in tlm.built_methods:
        params = {"algorithm": tlm.methods[name], "max_weight": 5.0}
        without = tlm.calibrate(n, K, w, g, c, t, params)
        given = tlm.calibrate(n, K, w, g, c, t, dict(params, epsilon=0.25))
        assert given[0] == without[0], name
        np.testing.assert_array_equal(given[1], without[1])
        assert given[2] == without[2], name
    with pytest.raises(RuntimeError):
        tlm.calibrate(n, K, w, g, c, t, dict(RAKING, epsilon="small"))


def test_log_callable_receives_lines_and_raising_changes_nothing(capfd):
    n, K, w, g, c, t = small_problem()
    lines = []
    quiet = tlm.calibrate(n, K, w, g, c, t, RAKING, lines.append)
    assert lines == []  # verbose 0: no sink installed

    loud = tlm.calibrate(n, K, w, g, c, t, dict(RAKING, verbose=1), lines.append)
    assert lines and lines[0].startswith("raking iter 1: errRp=")
    assert all(isinstance(x, str) and not x.endswith("\n") for x in lines)

    def boom(line):
        raise RuntimeError("callable failure")

    raising = tlm.calibrate(n, K, w, g, c, t, dict(RAKING, verbose=1), boom)
    np.testing.assert_array_equal(loud[1], raising[1])
    assert loud[2] == raising[2]
    np.testing.assert_array_equal(quiet[1], loud[1])
    assert capfd.readouterr().err == ""


def test_verbose_without_callable_writes_to_standard_error(capfd):
    n, K, w, g, c, t = small_problem()
    tlm.calibrate(n, K, w, g, c, t, dict(RAKING, verbose=1))
    err = capfd.readouterr().err
    assert err.startswith("raking iter 1: errRp=") and err.endswith("\n")


# --- the vocabularies the module exports


def test_exported_setting_types_are_the_ones_the_module_converts_to():
    # An int key refuses 0.5 (the module casts it to int), a float key takes
    # it; None keeps the default only for the keys exported as taking it.
    n, K, w, g, c, t = small_problem()
    assert {"min_weight", "max_weight", "inner_max_iter", "algorithm", "verbose"} <= set(tlm.settings)
    assert set(tlm.settings.values()) == {int, float}
    assert tlm.settings_none_is_default <= set(tlm.settings)
    for key, kind in tlm.settings.items():
        if kind is int:
            with pytest.raises(RuntimeError):
                tlm.calibrate(n, K, w, g, c, t, dict(RAKING, **{key: 0.5}))
        else:
            tlm.calibrate(n, K, w, g, c, t, dict(RAKING, **{key: 0.5}))
        if key in tlm.settings_none_is_default:
            assert tlm.calibrate(n, K, w, g, c, t, dict(RAKING, **{key: None}))[2] == \
                tlm.calibrate(n, K, w, g, c, t, RAKING)[2]
        else:
            with pytest.raises(RuntimeError):
                tlm.calibrate(n, K, w, g, c, t, dict(RAKING, **{key: None}))


def test_exported_methods_run_under_their_ids_and_statuses_are_the_codes_returned():
    n, K, w, g, c, t = small_problem()
    assert list(tlm.methods)[0] == "auto" and tlm.methods["auto"] == 0
    assert list(tlm.methods.values()) == sorted(tlm.methods.values())
    assert set(tlm.built_methods) <= set(tlm.methods) and "auto" in tlm.built_methods
    for name in tlm.built_methods:
        if name == "auto":
            continue
        _, _, res = tlm.calibrate(n, K, w, g, c, t, {"algorithm": tlm.methods[name], "max_weight": 5.0})
        assert res["algorithm_used"] == tlm.methods[name], name
        assert res["message"].startswith(name), (name, res["message"])
    assert tlm.calibrate(n, K, w, g, c, t, RAKING)[0] == tlm.statuses["converged"]
    assert tlm.calibrate(n, K, w, g, c, t, dict(RAKING, metric=9))[0] == tlm.statuses["invalid_input"]
    assert tlm.calibrate(n, K, w, g, c, t, dict(RAKING, inner_max_iter=1, pct_tol=0, absolute_tol=1e-14))[0] \
        == tlm.statuses["budget_exhausted"]
    assert tlm.statuses == {"converged": 0, "not_converged": 1, "infeasible": 2, "invalid_input": 3,
                            "budget_exhausted": 4, "stalled": 5}


def automatic_first_method(n, codes, cats, targets):
    """The automatic choice's first method by its rule: ORIS when fewer than
    nine in ten respondents have a combination of categories of their own,
    else raking for up to four margins, else ORIS when the largest target
    exceeds five times the smallest positive one, else newton_kl."""
    cells = len(np.unique(np.stack(codes, axis=1), axis=0))
    if 10 * cells < 9 * n:
        return tlm.methods["oris"]
    if len(codes) <= 4:
        return tlm.methods["raking"]
    shares = np.concatenate(targets)
    if shares.max() / shares[shares > 1e-12].min() > 5:
        return tlm.methods["oris"]
    return tlm.methods["newton_kl"]


def uniform_problem(n, K, C, seed):
    rng = np.random.default_rng(seed)
    codes = [rng.integers(0, C, n).astype(np.int32) for _ in range(K)]
    return n, K, np.ones(n), codes, [C] * K, [np.full(C, 1 / C) for _ in range(K)]


# (problem, settings, whether the newton_kl retry runs, whether its weights are returned)
FIRST_METHOD_CASES = {
    "named raking": (small_problem(), RAKING, False, False),
    "auto, many repeated cells: oris": (small_problem(), {}, False, False),
    "auto, six margins of distinct cells: newton_kl": (uniform_problem(200, 6, 5, 1), {}, False, False),
    "auto, raking stopped at one sweep: the retry's weights": (uniform_problem(60, 4, 6, 11),
                                                               {"inner_max_iter": 1}, True, True),
}


@pytest.mark.parametrize("case", FIRST_METHOD_CASES)
def test_the_result_names_the_method_that_ran_first_and_the_retry(case):
    (n, K, w, g, c, t), settings, retried, replaced = FIRST_METHOD_CASES[case]
    status, _, res = tlm.calibrate(n, K, w, g, c, t, settings)
    first = settings.get("algorithm") or automatic_first_method(n, g, c, t)
    assert res["first_algorithm"] == first
    assert (res["retry_status"] >= 0) == retried
    if replaced:
        assert res["algorithm_used"] == tlm.methods["newton_kl"] != first
        assert res["retry_status"] == status
    else:
        assert res["algorithm_used"] == first
