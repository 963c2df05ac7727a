"""Runs the tests of a test script as unittest.main does, and tells the
truth about what it skipped.

The last line says how many tests, and how many sub-cases inside tests that
ran, were skipped, and why. A script that ran none of its tests here (every
one skipped: not root, say) exits with status SKIPPED, which the CMake test
turns into "skipped" with SKIP_RETURN_CODE, instead of a "Passed" for a
script that ran nothing. A run that selects no test at all fails.

    if __name__ == "__main__":
        runner.main()
"""

import collections
import sys
import unittest

SKIPPED = 77


def amount(n, unit):
    return f"{n} {unit}" if n == 1 else f"{n} {unit}s"


def counted(reasons, unit):
    return "; ".join(f"{reason} ({amount(n, unit)})" for reason, n in reasons.most_common())


def summary(tests_run, whole, parts):
    """The last line: `whole` and `parts` count the reasons of the tests and
    of the sub-cases skipped."""
    skipped = sum(whole.values())
    if tests_run and skipped == tests_run:
        return f"Skipped all {amount(tests_run, 'test')}: {counted(whole, 'test')}."
    if not skipped and not parts:
        return f"Ran {amount(tests_run, 'test')}; skipped nothing."
    reasons = "; ".join(filter(None, [counted(whole, "test"), counted(parts, "sub-case")]))
    return (f"Ran {amount(tests_run, 'test')}; skipped {amount(skipped, 'test')} "
            f"and {amount(sum(parts.values()), 'sub-case')}: {reasons}.")


def main(module="__main__"):
    program = unittest.main(module=module, verbosity=2, exit=False)
    result = program.result
    whole, parts = collections.Counter(), collections.Counter()
    for test, reason in result.skipped:
        # A skipped sub-case is reported as a _SubTest, which names the test it is part of.
        (parts if getattr(test, "test_case", None) is not None else whole)[reason] += 1
    sys.stdout.flush()
    print(summary(result.testsRun, whole, parts), file=sys.stderr, flush=True)
    if result.testsRun == 0 or not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if sum(whole.values()) == result.testsRun else 0)
