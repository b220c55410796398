#!/usr/bin/env python3
"""Runs a command as a careless or hostile caller would leave it for the install helper, which
pkexec passes it all on to: umask 077, SIGCHLD ignored, files limited to 1 MiB, SIGINT blocked.

    hostile_caller.py PROGRAM [ARGS...]
"""
import os
import resource
import signal
import sys

os.umask(0o077)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
# The soft limit only: root without CAP_SYS_RESOURCE (in a container) cannot raise a hard one again.
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
os.execv(sys.argv[1], sys.argv[1:])
