"""A login that gets no answer in time is said in words, with the address
that did not answer: a real socket that takes the connection and never
answers stands in for a platform that hangs."""

import socket

from brindlecap.auth import AuthManager
from devtools.platform.testing import new_wallet_key


def test_a_login_that_times_out_says_so_with_its_address():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    url = f"http://127.0.0.1:{listener.getsockname()[1]}"
    try:
        manager = AuthManager(new_wallet_key(), url, timeout=0.5)
        try:
            manager.authenticate()
        except ConnectionError as exc:
            message = str(exc)
        else:
            raise AssertionError("a login that got no answer went through")
    finally:
        listener.close()
    assert message == (f"platform unreachable at /auth/login: the login at {url!r} got no answer "
                       f"within 0.5 s (timed out)"), message
    assert "TimeoutError" not in message
