"""Running the installed `quendify` command as a user runs it."""

import os
import shutil
import subprocess
import sys

# The console script of the environment the tests run in.
SCRIPT = shutil.which("quendify", path=os.path.dirname(sys.executable)) or shutil.which("quendify")
IMPORTS = ["imports", "--package", "app", "--module", "shapes:Circle"]


def run(*arguments, stdin=b"", cwd=None, env=None):
    assert SCRIPT, "the console script quendify is not installed"
    return subprocess.run([SCRIPT, *map(str, arguments)], input=stdin, cwd=cwd, env=env,
                          capture_output=True, timeout=300)


def snapshot(*paths):
    """What must not change: content, inode, modification time."""
    return {path: (path.read_bytes(), path.stat().st_ino, path.stat().st_mtime_ns) for path in paths}


def leftovers(directory):
    return sorted(str(path) for path in directory.rglob(".quendify-*"))


def write_files(folder, files):
    """Writes {relative path: bytes or str} under `folder`; returns the paths."""
    paths = {}
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        paths[name] = path
    return paths


def at_terminal(*arguments, cwd=None, env=None, timeout=120, while_running=None):
    """(exit status, all it wrote) of the console script run with a
    pseudo-terminal as its standard input, output and error, as at an
    interactive shell. `while_running(process)` is called once it has started."""
    import fcntl
    import select
    import struct
    import termios
    import threading
    import time

    leader, follower = os.openpty()
    # A new pseudo-terminal is 0 columns wide, as no terminal a user has is.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        process = subprocess.Popen([SCRIPT, *map(str, arguments)], stdin=follower, stdout=follower,
                                   stderr=follower, cwd=cwd, env=env, start_new_session=True)
    finally:
        os.close(follower)
    helper = threading.Thread(target=while_running, args=(process,), daemon=True) if while_running else None
    if helper:
        helper.start()
    chunks, deadline = [], time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([leader], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError(b"".join(chunks).decode(errors="replace"))
            try:
                chunk = os.read(leader, 1 << 16)
            except OSError:  # EIO: every writer of the terminal has closed it
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(leader)
        if process.poll() is None:
            process.kill()
    status = process.wait(timeout=timeout)
    if helper:
        helper.join(timeout)
    return status, b"".join(chunks)
