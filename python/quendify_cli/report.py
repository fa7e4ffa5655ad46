"""What happened to each file, the closing summary and the exit status."""

import sys

from .names import shown

CHANGED, UNCHANGED, FAILED, BROKE = "changed", "unchanged", "failed", "internal error"

# Exit statuses. 1 says only that files would change (or, for `modules`,
# that the list is refused); a fault of the tool itself is never mistaken
# for it, nor for a file the tool could not clean.
WOULD_CHANGE, FILE_FAILED, INTERNAL_ERROR = 1, 2, 123


class Outcome:
    """What happened to one file. Sent from a worker process as the record
    of its fields by name (`record()`, `Outcome(**record)`)."""

    __slots__ = ("path", "status", "reason", "output", "diff", "detail", "hashes")

    def __init__(self, path, status, reason="", output=None, diff=None, detail=None, hashes=0):
        self.path = path  # as shown to the user
        self.status = status
        self.reason = reason  # why it failed
        self.output = output  # the whole new content (bytes), when it is to be printed
        self.diff = diff  # bytes
        self.detail = detail  # the traceback of an internal error
        self.hashes = hashes  # --hash options of a requirement file dropped with their pins

    def record(self):
        return {name: getattr(self, name) for name in self.__slots__}


class Report:
    def __init__(self, writes, check=False, verbose=False, quiet=False, stream=None):
        self.writes, self.check, self.verbose, self.quiet = writes, check, verbose, quiet
        self.stream = stream or sys.stderr
        self.counts = {CHANGED: 0, UNCHANGED: 0, FAILED: 0, BROKE: 0}
        self.hashes = 0

    def say(self, text):
        print(text, file=self.stream, flush=True)

    def failed(self, path, reason):
        """Failures are said even under -q."""
        self.add(Outcome(path, FAILED, reason))

    def skipped(self, path, reason):
        """A path the walk passes over without reading it, said under -v."""
        if self.verbose:
            self.say(f"{shown(path)}: skipped, {reason}")

    def add(self, outcome):
        self.counts[outcome.status] += 1
        self.hashes += outcome.hashes
        path = shown(outcome.path)
        if outcome.status == FAILED:
            self.say(f"{path}: {outcome.reason}")
        elif outcome.status == BROKE:
            self.say(f"{path}: internal error: {outcome.reason}")
            if self.verbose and outcome.detail:
                self.say(outcome.detail.rstrip("\n"))
        elif self.quiet:
            pass
        elif outcome.status == CHANGED:
            if self.check or self.verbose:
                dropped = f" ({self._hashes(outcome.hashes)})" if outcome.hashes and self.verbose else ""
                self.say((f"rewrote {path}" if self.writes else f"would rewrite {path}") + dropped)
        elif self.verbose:
            self.say(f"left {path} unchanged" if self.writes else f"would leave {path} unchanged")

    def summary(self):
        changed, unchanged = self.counts[CHANGED], self.counts[UNCHANGED]
        failed = self.counts[FAILED] + self.counts[BROKE]
        would = "" if self.writes else "would be "
        parts = []
        if changed:
            parts.append(f"{changed} {{files}} {would}rewritten")
        if unchanged:
            parts.append(f"{unchanged} {{files}} {would}left unchanged")
        if failed:
            parts.append(f"{failed} {{files}} failed")
        if not parts:
            return "no files to clean"
        # The noun goes with the first count only: "3 files rewritten, 1 failed".
        first = changed or unchanged or failed
        parts[0] = parts[0].format(files="file" if first == 1 else "files")
        said = ", ".join([parts[0]] + [part.replace("{files} ", "") for part in parts[1:]])
        return f"{said}; {self._hashes(self.hashes)}" if self.hashes else said

    def _hashes(self, count):
        would = "" if self.writes else "would be "
        return f"1 hash {would}dropped with its pin" if count == 1 else f"{count} hashes {would}dropped with their pins"

    def close(self):
        if not self.quiet:
            self.say(self.summary())
        if self.counts[BROKE] and not self.verbose:
            # Said even under -q, as the errors it is about are.
            self.say(INTERNAL_ERROR_NOTE)

    @property
    def exit_status(self):
        if self.counts[BROKE]:
            return INTERNAL_ERROR
        if self.counts[FAILED]:
            return FILE_FAILED
        return WOULD_CHANGE if self.check and self.counts[CHANGED] else 0


INTERNAL_ERROR_NOTE = "quendify: an internal error stopped a file; run again with -v to see its traceback"
# For an internal error that stopped the run itself, with no file of its own.
RUN_ERROR_NOTE = "quendify: run again with -v to see the traceback of the internal error"
