"""The one in-memory state shared by both services and the control interface."""

import copy
import hashlib
import time

DEFAULT_VERSION = "2026.12.1"


def _default_data():
    return {
        "version": DEFAULT_VERSION,
        # API key -> list of organisation ids; the first one is the key's default.
        "api_keys": {"test-key": ["org_1"]},
        # Session token -> record. A dead session (alive false) is refused by the
        # token exchange.
        "sessions": {
            "session-1": {"email": "user@example.com", "orgs": ["org_1"], "alive": True},
        },
        # Service token -> record naming the session it was issued for.
        "service_tokens": {},
        "orgs": [{"id": "org_1", "name": "Test Org"}],
        # What a new device code of the sign-in is issued with.
        "device": {"expires_in": 600, "interval": 5},
    }


DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
# RFC 8628's alphabet for codes people type: no vowels, no look-alikes.
USER_CODE_ALPHABET = "BCDFGHJKLMNPQRSTVWXZ"
# A client that waited its interval must not be told to slow down because of
# the timer's grain.
POLL_GRACE = 0.05


def deep_merge(target, patch):
    """Merge patch into target: objects merge key by key, null deletes a key,
    anything else (lists included) replaces."""
    for key, value in patch.items():
        if value is None:
            target.pop(key, None)
        elif isinstance(value, dict) and isinstance(target.get(key), dict):
            deep_merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


class Revision:
    def __init__(self, rev_id, data, filename, content_type):
        self.id = rev_id
        self.data = data
        self.filename = filename
        self.content_type = content_type

    def describe(self):
        return {
            "id": self.id,
            "filename": self.filename,
            "content_type": self.content_type,
            "size": len(self.data),
            "sha256": hashlib.sha256(self.data).hexdigest(),
        }


class StoredFile:
    def __init__(self, file_id, org):
        self.id = file_id
        self.org = org  # None for files uploaded through un-scoped paths
        self.revisions = []

    @property
    def latest(self):
        return self.revisions[-1]

    def revision(self, rev_id):
        for rev in self.revisions:
            if rev.id == rev_id:
                return rev
        return None

    def describe(self):
        return {
            "id": self.id,
            "org": self.org,
            "filename": self.latest.filename,
            "revisions": [rev.describe() for rev in self.revisions],
        }


class State:
    """Everything the emulator knows. Ids come from per-kind counters so that a
    test can predict them (file_1, rev_1, ...); reset() starts them over."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.data = _default_data()
        self.files = {}
        self.counters = {}
        # Device codes of the sign-in, by device code, in issue order.
        self.device_codes = {}
        # Control-interface bookkeeping (see control.py).
        self.queues = []
        self.requests = []
        # RPC sessions: scripted actions waiting for their event, and the log
        # of every session (see control.py and rpc.py).
        self.rpc_actions = []
        self.rpc_sessions = []

    def next_id(self, kind):
        n = self.counters.get(kind, 0) + 1
        self.counters[kind] = n
        return f"{kind}_{n}"

    # --- plain data -------------------------------------------------------

    @property
    def version(self):
        return self.data.get("version", "")

    def merge(self, patch):
        deep_merge(self.data, patch)

    def snapshot(self):
        out = copy.deepcopy(self.data)
        out["files"] = [f.describe() for f in self.files.values()]
        out["counters"] = dict(self.counters)
        out["device_codes"] = [d.describe() for d in self.device_codes.values()]
        return out

    def org_record(self, org_id):
        for org in self.data.get("orgs", []):
            if isinstance(org, dict) and org.get("id") == org_id:
                return org
        # An id that a key or session names but no record describes still lists.
        return {"id": org_id, "name": org_id}

    # --- credentials ------------------------------------------------------

    def api_key_orgs(self, key):
        orgs = self.data.get("api_keys", {}).get(key)
        return list(orgs) if isinstance(orgs, list) else None

    def session(self, token):
        rec = self.data.get("sessions", {}).get(token)
        return rec if isinstance(rec, dict) else None

    def issue_service_token(self, session_token):
        token = self.next_id("svctok")
        self.data.setdefault("service_tokens", {})[token] = {"session": session_token}
        return token

    def service_token_orgs(self, token):
        rec = self.data.get("service_tokens", {}).get(token)
        if not isinstance(rec, dict):
            return None
        if "orgs" in rec:
            return list(rec["orgs"])
        sess = self.session(rec.get("session", ""))
        return list(sess.get("orgs", [])) if sess else []

    def service_token_session(self, token):
        """The live session record a service token was issued for, or None."""
        rec = self.data.get("service_tokens", {}).get(token)
        if not isinstance(rec, dict):
            return None
        sess = self.session(rec.get("session", ""))
        return sess if sess is not None and sess.get("alive", True) else None

    # --- Google Sheets integration, per session -------------------------------
    # A session's "gsheets" record: {"status": "active" | "needs_reauth" | ...,
    # "expires_at", "authorized": [spreadsheet ids], "connected" (optional,
    # overrides what status implies)}. No record, or status not_connected:
    # nothing is linked.

    @staticmethod
    def gsheets_of(session):
        rec = session.get("gsheets")
        return rec if isinstance(rec, dict) else {}

    @staticmethod
    def gsheets_connected(session):
        rec = State.gsheets_of(session)
        status = rec.get("status")
        return bool(rec.get("connected", status not in (None, "", "not_connected")))

    # --- device-code sign-in (RFC 8628) --------------------------------------

    def issue_device_code(self, base_url):
        n = self.counters.get("devcode", 0) + 1
        device_code = self.next_id("devcode")
        settings = self.data.get("device") or {}
        value, letters = n * 1234567, []
        for _ in range(8):
            value, digit = divmod(value, len(USER_CODE_ALPHABET))
            letters.append(USER_CODE_ALPHABET[digit])
        grant = DeviceGrant(device_code, "".join(reversed(letters)), base_url,
                            settings.get("expires_in", 600), settings.get("interval", 5))
        self.device_codes[device_code] = grant
        return grant

    def find_device_code(self, device_code=None, user_code=None):
        """The grant with this device or user code; the latest without either."""
        grants = list(self.device_codes.values())
        if device_code is not None:
            return self.device_codes.get(device_code)
        if user_code is not None:
            wanted = user_code.replace("-", "").upper()
            return next((g for g in grants if g.user_code == wanted), None)
        return grants[-1] if grants else None

    def approve_device_code(self, grant, session=None, email="user@example.com", orgs=("org_1",)):
        """Approve as a signed-in user would: a new session, which the next
        token poll hands out."""
        token = session or self.next_id("devsession")
        self.data.setdefault("sessions", {})[token] = {
            "email": email, "orgs": list(orgs), "alive": True}
        grant.status, grant.session = "approved", token
        return token

    def poll_device_code(self, grant):
        """(status, body) of one token poll."""
        now = time.monotonic()
        grant.polls += 1
        too_fast = now - grant.last_poll < grant.interval - POLL_GRACE
        grant.last_poll = now
        if grant.status == "used":
            return 400, _grant_refusal("invalid_grant", "the device code was already used")
        if grant.status == "denied":
            return 400, _grant_refusal("access_denied", "the user denied the request")
        if grant.status == "expired" or now - grant.issued >= grant.expires_in:
            return 400, _grant_refusal("expired_token", "the device code has expired")
        if grant.status == "approved":
            grant.status = "used"
            return 200, {"access_token": grant.session, "token_type": "Bearer"}
        if too_fast:
            grant.interval += 5
            return 400, _grant_refusal("slow_down", "polling too often")
        return 400, _grant_refusal("authorization_pending", "waiting for the user")

    # --- files --------------------------------------------------------------

    def add_file(self, org, data, filename, content_type):
        stored = StoredFile(self.next_id("file"), org)
        self.files[stored.id] = stored
        self.add_revision(stored, data, filename, content_type)
        return stored

    def add_revision(self, stored, data, filename, content_type):
        rev = Revision(self.next_id("rev"), data, filename, content_type)
        stored.revisions.append(rev)
        return rev

    def forget(self, file_id, revision_id=None):
        """Drop a file, or one revision of it (a file left without revisions
        goes too). False when there is no such file or revision."""
        stored = self.files.get(file_id)
        if stored is None:
            return False
        if revision_id is not None:
            rev = stored.revision(revision_id)
            if rev is None:
                return False
            stored.revisions.remove(rev)
            if stored.revisions:
                return True
        del self.files[file_id]
        return True


def _grant_refusal(code, description):
    return {"error": code, "error_description": description}


class DeviceGrant:
    """One device code: pending until approved, denied or expired."""

    def __init__(self, device_code, user_code, base_url, expires_in, interval):
        self.device_code = device_code
        self.user_code = user_code
        self.verification_uri = base_url + "/device"
        self.expires_in = expires_in
        self.interval = interval
        self.issued = time.monotonic()
        # The issue counts as the first contact: a poll must wait an interval.
        self.last_poll = self.issued
        self.status = "pending"  # approved, denied, expired, used
        self.session = None
        self.polls = 0

    def reply(self):
        return {
            "device_code": self.device_code,
            "user_code": self.user_code,
            "verification_uri": self.verification_uri,
            "verification_uri_complete": self.verification_uri + "?user_code=" + self.user_code,
            "expires_in": self.expires_in,
            "interval": self.interval,
        }

    def describe(self):
        return {"device_code": self.device_code, "user_code": self.user_code,
                "status": self.status, "session": self.session, "polls": self.polls,
                "interval": self.interval, "expires_in": self.expires_in}
