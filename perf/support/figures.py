"""What the Python benchmarks share to print their figures: spreads, whether
a goal was met, and a median with the interval it can be trusted to."""
import math
import statistics


def verdict(met):
    """The word printed beside a goal."""
    return "met" if met else "missed"


def goal(text, met):
    """"(goal: TEXT: met)" or "...: missed"."""
    return f"(goal: {text}: {verdict(met)})"


def spread(values, digits=2, unit=""):
    return (f"median {statistics.median(values):.{digits}f}{unit}, min {min(values):.{digits}f}, "
            f"max {max(values):.{digits}f} ({len(values)} runs)")


def median_interval(values, confidence=0.95):
    """The median of the values with a distribution-free confidence interval
    for it: the k-th lowest and k-th highest value, k the largest rank for
    which a binomial(n, 1/2) count below k is at most (1 - confidence) / 2.
    Answers (median, low, high, the interval's true coverage); with too few
    values for the confidence asked, the interval is the whole range and its
    coverage says how much that is worth."""
    ordered = sorted(values)
    n = len(ordered)
    tail = (1 - confidence) / 2
    below, k = 0.0, 0
    while k < n // 2:
        below_next = below + math.comb(n, k) / 2 ** n
        if below_next > tail:
            break
        below, k = below_next, k + 1
    k = max(k, 1)
    coverage = 1 - 2 * sum(math.comb(n, i) for i in range(k)) / 2 ** n
    return statistics.median(ordered), ordered[k - 1], ordered[n - k], coverage


def resolved(low, high, at_least):
    """Whether an interval decides a goal "at least AT_LEAST": "met" when it
    lies wholly above, "missed" wholly below, "not resolved" when it straddles
    the goal."""
    if low >= at_least:
        return "met"
    if high < at_least:
        return "missed"
    return "not resolved"
