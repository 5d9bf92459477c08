#!/usr/bin/env python3
"""A stand-in for a web browser in tests (python3 standard library only).

Called as `fake_browser.py [switches] URL` the way a program opens a URL in a browser: it returns
at once and, in a child process, requests the URL and follows its redirects to the end (the
loopback callback of a login). Switches come from the environment, since BROWSER carries no
arguments of its own in most tests:

  FAKE_BROWSER_LOG       file that gets one JSON line per request: url, status, body
  FAKE_BROWSER_FAVICON=1 request /favicon.ico on the callback's host before the callback
  FAKE_BROWSER_ERROR=1   send the callback with error=access_denied&error_description=User+denied
                         instead of following the authorization server's redirect
  FAKE_BROWSER_NO_FOLLOW=1  request the URL only, without following its redirect
"""
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


opener = urllib.request.build_opener(NoRedirect)


def log(entry):
    path = os.environ.get("FAKE_BROWSER_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def get(url):
    try:
        with opener.open(url, timeout=60) as r:
            status, headers, body = r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        status, headers, body = e.code, e.headers, e.read()
    log({"url": url, "status": status, "location": headers.get("Location"), "body": body.decode("utf-8", "replace")})
    return status, headers


def browse(url):
    status, headers = get(url)
    if os.environ.get("FAKE_BROWSER_NO_FOLLOW") == "1":
        return
    for _ in range(10):
        location = headers.get("Location")
        if status not in (301, 302, 303, 307, 308) or not location:
            return
        target = urllib.parse.urljoin(url, location)
        parts = urllib.parse.urlsplit(target)
        if os.environ.get("FAKE_BROWSER_FAVICON") == "1":
            get(urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/favicon.ico", "", "")))
        if os.environ.get("FAKE_BROWSER_ERROR") == "1":
            target = urllib.parse.urlunsplit(
                (parts.scheme, parts.netloc, parts.path, "error=access_denied&error_description=User+denied", ""))
        url = target
        status, headers = get(url)


def main():
    url = sys.argv[-1]
    if os.fork() != 0:
        return 0
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    try:
        browse(url)
    except Exception as e:  # the log shows what went wrong
        log({"url": url, "exception": repr(e)})
    os._exit(0)


sys.exit(main())
