# R peers for compare.py: survey::rake, survey::calibrate and sampling::calib.
#   Rscript run_r.R --problem DIR --method NAME --out PREFIX [--max-repeats 5]
# Reads the problem files (meta.txt, weights.f64, codes.i32), builds the
# design / model matrix untimed, times the calibration call itself (median of
# the runs while they stay cheap) and writes PREFIX.json and PREFIX.f64;
# PREFIX.ready marks the end of the untimed set-up.
# Population totals are the targets times the total initial weight. Bounds
# (bounded family): survey::calibrate with bounds.const = TRUE bounds the
# weights themselves, at max_weight times the mean weight.
# With numeric auxiliaries (meta.txt's four more lines, numeric.f64) the
# formula gains x0, x1, ..., the population their totals and N, and bounds
# are R's own: g = w / d in [lo, hi] (bounds.const = FALSE).

suppressPackageStartupMessages(library(survey))

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else args[i + 1]
}
dir <- opt("problem"); method <- opt("method"); out <- opt("out")
max_repeats <- as.integer(opt("max-repeats", "5"))
# sampling only for its own methods, so that survey's run without it
if (startsWith(method, "calib_")) suppressPackageStartupMessages(library(sampling))

meta <- readLines(file.path(dir, "meta.txt"))
nk <- as.integer(strsplit(meta[1], " ")[[1]])
n <- nk[1]; K <- nk[2]
cats <- as.integer(strsplit(meta[2], " ")[[1]])
max_weight <- as.numeric(meta[3])
targets <- lapply(seq_len(K), function(k) as.numeric(strsplit(meta[3 + k], " ")[[1]]))
w0 <- readBin(file.path(dir, "weights.f64"), "double", n = n, size = 8, endian = "little")
codes <- matrix(readBin(file.path(dir, "codes.i32"), "integer", n = n * K, size = 4,
                        endian = "little"), nrow = n)
N <- sum(w0)
J <- 0
if (length(meta) > 3 + K) {
  J <- as.integer(meta[4 + K])
  num_totals <- as.numeric(strsplit(meta[5 + K], " ")[[1]])
  N <- as.numeric(meta[6 + K])
  g_bounds <- as.numeric(strsplit(meta[7 + K], " ")[[1]])
  xs <- matrix(readBin(file.path(dir, "numeric.f64"), "double", n = n * J, size = 8,
                       endian = "little"), nrow = n)
}

names_k <- paste0("m", seq_len(K) - 1)
df <- data.frame(lapply(seq_len(K), function(k) factor(codes[, k], levels = seq_len(cats[k]) - 1)))
names(df) <- names_k
df$w0 <- w0
names_x <- if (J > 0) paste0("x", seq_len(J) - 1) else character(0)
for (j in seq_len(J)) df[[names_x[j]]] <- xs[, j]
fml <- as.formula(paste("~", paste(c(names_k, names_x), collapse = " + ")))

# population totals in model-matrix order: intercept, then every level but
# the first of each margin
population <- c(N, unlist(lapply(seq_len(K), function(k) targets[[k]][-1] * N)),
                if (J > 0) num_totals else NULL)
names(population) <- colnames(model.matrix(fml, df[seq_len(min(n, 10)), , drop = FALSE]))
bound_hi <- max_weight * N / n

SETTINGS <- list(
  rake            = "control maxit=10, epsilon=1 (defaults)",
  rake_tight      = "control maxit=5000, epsilon=1e-13 (relative to the total weight)",
  calibrate_raking = "calfun raking, maxit=50, epsilon=1e-7 (defaults)",
  calibrate_raking_tight = "calfun raking, maxit=5000, epsilon=1e-13",
  calibrate_linear = "calfun linear",
  calibrate_logit  = "calfun logit",
  calib_raking     = "method raking (fixed tolerance 1e-6 on relative totals, max_iter=500)",
  calib_linear     = "method linear"
)
bounded <- is.finite(max_weight)
g_bounded <- J > 0 && is.finite(g_bounds[2])
if (g_bounded) {
  bdesc <- sprintf(", bounds=c(%g, %g) on g = w/d", g_bounds[1], g_bounds[2])
  for (m in grep("^calibrate", names(SETTINGS), value = TRUE))
    SETTINGS[[m]] <- paste0(SETTINGS[[m]], bdesc)
}
if (bounded) {
  bdesc <- sprintf(", bounds=c(0, %g) on the weights (bounds.const=TRUE)", bound_hi)
  for (m in grep("^calibrate", names(SETTINGS), value = TRUE))
    SETTINGS[[m]] <- paste0(SETTINGS[[m]], bdesc)
}
if (!(method %in% names(SETTINGS))) stop("unknown method ", method)

iterations <- NA
make_run <- NULL
if (startsWith(method, "rake")) {
  design <- svydesign(ids = ~1, weights = ~w0, data = df)
  margins <- lapply(names_k, function(m) as.formula(paste("~", m)))
  pops <- lapply(seq_len(K), function(k) {
    d <- data.frame(factor(seq_len(cats[k]) - 1, levels = seq_len(cats[k]) - 1), targets[[k]] * N)
    names(d) <- c(names_k[k], "Freq"); d
  })
  control <- if (method == "rake") list(maxit = 10, epsilon = 1, verbose = FALSE)
             else list(maxit = 5000, epsilon = 1e-13, verbose = FALSE)
  make_run <- function() function() weights(rake(design, margins, pops, control = control))
} else if (startsWith(method, "calibrate")) {
  design <- svydesign(ids = ~1, weights = ~w0, data = df)
  calfun <- sub("_tight$", "", sub("^calibrate_", "", method))
  tight <- endsWith(method, "_tight")
  bounds <- if (bounded) c(0, bound_hi) else if (g_bounded) g_bounds else c(-Inf, Inf)
  if (calfun == "logit" && !bounded && !g_bounded) stop("logit needs finite bounds")
  make_run <- function() function() {
    weights(calibrate(design, fml, population, calfun = calfun, bounds = bounds,
                      bounds.const = bounded, maxit = if (tight) 5000 else 50,
                      epsilon = if (tight) 1e-13 else 1e-7))
  }
} else {
  Xs <- model.matrix(fml, df)
  calmethod <- sub("^calib_", "", method)
  make_run <- function() function() w0 * calib(Xs, d = w0, total = population, method = calmethod)
}

warn <- character(0)
timed <- function() {
  run <- make_run()
  t0 <- proc.time()[["elapsed"]]
  wt <<- withCallingHandlers(run(), warning = function(w) {
    warn <<- unique(c(warn, conditionMessage(w))); invokeRestart("muffleWarning")
  })
  proc.time()[["elapsed"]] - t0
}
# as in runner.py: a cheap case runs once untimed first, then up to
# max_repeats timed runs while they stay within 10 s; a slow one is timed once
wt <- NULL
# compare.py's time cap counts from here: the data is in the tool's form
invisible(file.create(paste0(out, ".ready")))
first <- timed()
if (first > 2) {
  times <- first
} else {
  times <- c()
  repeat {
    times <- c(times, timed())
    if (length(times) >= max_repeats || sum(times) >= 10 || times[1] > 2) break
  }
}
converged <- if (length(warn) > 0 && any(grepl("converge", warn))) "false" else "null"
writeBin(as.numeric(wt), paste0(out, ".f64"), size = 8, endian = "little")
esc <- function(s) gsub('"', "'", gsub("\n", " ", s))
json <- sprintf(paste0('{"seconds": %.9g, "runs": [%s], "iterations": null, "converged": %s, ',
                       '"settings": "%s", "version": "%s", "message": "%s"}'),
                median(times), paste(sprintf("%.9g", times), collapse = ", "), converged,
                esc(SETTINGS[[method]]),
                esc(sprintf("%s %s, R %s", if (startsWith(method, "calib_")) "sampling" else "survey",
                            packageVersion(if (startsWith(method, "calib_")) "sampling" else "survey"),
                            getRversion())),
                esc(paste(warn, collapse = "; ")))
writeLines(json, paste0(out, ".json"))
