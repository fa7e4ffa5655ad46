"""What happened to each file, the closing summary and the exit status."""

import sys

CHANGED, UNCHANGED, FAILED = "changed", "unchanged", "failed"


class Outcome:
    __slots__ = ("path", "status", "reason", "output", "diff")

    def __init__(self, path, status, reason="", output=None, diff=None):
        self.path = path  # as shown to the user
        self.status = status
        self.reason = reason  # why it failed
        self.output = output  # the whole new content (bytes), when it is to be printed
        self.diff = diff


class Report:
    def __init__(self, writes, check=False, verbose=False, quiet=False, stream=None):
        self.writes, self.check, self.verbose, self.quiet = writes, check, verbose, quiet
        self.stream = stream or sys.stderr
        self.counts = {CHANGED: 0, UNCHANGED: 0, FAILED: 0}

    def say(self, text):
        print(text, file=self.stream, flush=True)

    def failed(self, path, reason):
        """Failures are said even under -q."""
        self.add(Outcome(path, FAILED, reason))

    def add(self, outcome):
        self.counts[outcome.status] += 1
        if outcome.status == FAILED:
            self.say(f"{outcome.path}: {outcome.reason}")
        elif self.quiet:
            pass
        elif outcome.status == CHANGED:
            if self.check or self.verbose:
                self.say(f"rewrote {outcome.path}" if self.writes else f"would rewrite {outcome.path}")
        elif self.verbose:
            self.say(f"left {outcome.path} unchanged" if self.writes else f"would leave {outcome.path} unchanged")

    def summary(self):
        changed, unchanged, failed = (self.counts[key] for key in (CHANGED, UNCHANGED, FAILED))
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
        return ", ".join([parts[0]] + [part.replace("{files} ", "") for part in parts[1:]])

    def close(self):
        if not self.quiet:
            self.say(self.summary())

    @property
    def exit_status(self):
        if self.counts[FAILED]:
            return 2
        return 1 if self.check and self.counts[CHANGED] else 0
