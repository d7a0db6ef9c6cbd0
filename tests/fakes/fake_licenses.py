"""A fake licence-inventory service (asset-management kind) for tests, on top of httpfake.

GET /api/v1/licenses takes the exact filter "license_name" and "limit" (default 50) / "offset",
and answers {"total": <matches>, "rows": [<one page>]} (no rows for an offset past the end). Like the real service it wants
"Accept: application/json" (without it: 302 to /login) and, once a token is seeded,
"Authorization: Bearer <token>" (else 401 {"message": "Unauthenticated."}).

Seeding (control route, never logged or failed):
  POST /_fake/seed  {"token": "...", "rows": [...],
                     "total": n,            # replaces the computed total
                     "answer": {...}}       # served as it is with status 200 instead of a search
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402


class Licenses(httpfake.Handler):
    @httpfake.route("GET", r"/api/v1/licenses")
    def search(self, m):
        if "application/json" not in self.headers.get("Accept", ""):
            return self.send_text(302, "", "text/html", {"Location": "/login"})
        with self.server.lock:
            state = dict(self.server.state)
        token = state.get("token")
        if token is not None and self.headers.get("Authorization") != "Bearer " + token:
            return self.send_json(401, {"message": "Unauthenticated."})
        if "answer" in state:
            return self.send_json(200, state["answer"])
        rows = state.get("rows", [])
        for name in self.query.get("license_name", []):
            rows = [r for r in rows if r is not None and r.get("license_name") == name]
        limit = int(self.query.get("limit", ["50"])[0])
        offset = int(self.query.get("offset", ["0"])[0])
        # An offset at or past the end gives an empty page, as the real service does: a client
        # that pages until it meets one must end.
        total = state.get("total", len(rows))
        self.send_json(200, {"total": total, "rows": rows[offset:offset + limit]})

    @httpfake.route("POST", r"/_fake/seed")
    def seed(self, m):
        with self.server.lock:
            self.server.state.clear()
            self.server.state.update(self.json_body() or {})
        self.send_json(200, {})

    def fault_body(self, status):
        return {"status": "error", "messages": "injected failure %d" % status, "payload": None}


if __name__ == "__main__":
    httpfake.serve(Licenses)
