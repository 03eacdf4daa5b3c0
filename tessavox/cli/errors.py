"""The error a user can fix: reported as one line, exit status 2."""


class UsageError(Exception):
    """Bad input, output or option; the message says what and where."""
