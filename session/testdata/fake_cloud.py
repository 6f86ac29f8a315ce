#!/usr/bin/env python3
"""A stand-in for the cloud API, for the tests of `norvane`.

It listens on 127.0.0.1 at a port the system chooses, prints that port as the
first line of its standard output and serves until it is killed. Every call
under /v1 must carry "Authorization: Bearer" with the token from the
environment variable FAKE_CLOUD_TOKEN (else 401 "unauthorized"); every project
call must carry "X-Norvane-Project-Id" naming a known project (else 400
"invalid_project"). Projects, deployed programs, executions, secrets and
triggers are kept in memory, per project. Times and ids are counters, so that
what the tests print is the same on every run.

Routes under /_fake/ steer the fake and are neither checked nor logged:
  GET  /_fake/log     {"requests": [{"method", "path" (raw), "headers":
                      [[name, value], ...] in the order received, "body"}]}
  POST /_fake/seed    merges {"projects": [listing items, kept as given],
                      "whoami": the identity reply, "programs" / "executions" /
                      "secrets": {project id: [items]}} into the state
  POST /_fake/answer  {"method", "path", "status", "body" (text), "times"
                      (optional; every matching call when absent), "skip"
                      (optional; matching calls served as usual first),
                      "location" (optional; sent as the Location header)}:
                      answer that call with that status and body instead
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROJECT_HEADER = "X-Norvane-Project-Id"
LANGUAGES = ("typescript", "python", "rust")


def error(status, code, message):
    return status, {"error": {"code": code, "message": message}}


class Cloud:
    """The whole state behind one lock; each call runs under it."""

    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.requests = []
        self.answers = []
        self.projects = []
        self.whoami = {
            "actorType": "user",
            "user": {"email": "dev@example.com"},
            "workspace": {"slug": "acme", "role": "owner"},
        }
        self.state = {}
        self.location = None
        self.clock = 0
        self.next_id = 0

    def now(self):
        self.clock += 1
        minutes, seconds = divmod(self.clock, 60)
        return "2025-01-01T00:%02d:%02d.000Z" % (minutes, seconds)

    def project(self, project_id):
        return self.state.setdefault(
            project_id, {"programs": [], "executions": [], "secrets": [], "triggers": []})

    def known_project(self, project_id):
        return any(isinstance(p, dict) and p.get("id") == project_id for p in self.projects)

    def seed(self, body):
        if "projects" in body:
            self.projects = body["projects"]
        if "whoami" in body:
            self.whoami = body["whoami"]
        for kind in ("programs", "executions", "secrets"):
            for project_id, items in body.get(kind, {}).items():
                self.project(project_id)[kind].extend(items)

    def canned(self, method, path):
        for rule in self.answers:
            if rule["method"] == method and rule["path"] == path and rule.get("times", 1) > 0:
                if rule.get("skip", 0) > 0:
                    rule["skip"] -= 1
                    return None
                if "times" in rule:
                    rule["times"] -= 1
                self.location = rule.get("location")
                return rule["status"], rule["body"]
        return None

    def handle(self, method, path, headers, body_text):
        """Answers one /v1 call: (status, JSON value) or (status, raw text).
        A canned answer may leave a Location header in self.location."""
        self.location = None
        self.requests.append({"method": method, "path": path,
                              "headers": [[k, v] for k, v in headers.items()],
                              "body": body_text})
        canned = self.canned(method, path)
        if canned is not None:
            return canned
        if headers.get("Authorization") != "Bearer " + self.token:
            return error(401, "unauthorized", "Token was rejected.")
        if body_text:
            try:
                body = json.loads(body_text)
            except ValueError:
                return error(400, "invalid_input", "Request body must be valid JSON.")
        else:
            body = {}
        parts = path.split("?")[0].split("/")[2:]
        if method == "GET" and parts == ["whoami"]:
            return 200, self.whoami
        if method == "GET" and parts == ["projects"]:
            return 200, {"projects": self.projects}

        project_id = headers.get(PROJECT_HEADER)
        if not self.known_project(project_id):
            return error(400, "invalid_project", "X-Norvane-Project-Id names no project.")
        if parts[:1] == ["projects"] and (len(parts) < 2 or
                                          urllib.parse.unquote(parts[1]) != project_id):
            return error(400, "invalid_project", "The project header and path differ.")
        project = self.project(project_id)
        route = self.route(method, parts)
        if route is None:
            return error(404, "not_found", "Not found.")
        handler, args = route
        return handler(project, body, *args)

    def route(self, method, parts):
        names = [urllib.parse.unquote(p) for p in parts]
        table = [
            ("GET", ["programs"], self.list_programs),
            ("POST", ["programs", "deploy"], self.deploy),
            ("GET", ["executions"], self.list_executions),
            ("POST", ["executions"], self.start),
            ("GET", ["executions", None], self.get_execution),
            ("GET", ["executions", None, "result"], self.result),
            ("POST", ["executions", None, "events"], self.send),
            ("POST", ["executions", None, "cancel"], self.cancel),
            ("GET", ["projects", None, "secrets"], self.list_secrets),
            ("PUT", ["projects", None, "secrets", None], self.set_secret),
            ("DELETE", ["projects", None, "secrets", None], self.delete_secret),
            ("PUT", ["projects", None, "triggers"], self.set_triggers),
        ]
        for route_method, pattern, handler in table:
            if route_method != method or len(pattern) != len(parts):
                continue
            if all(p is None or p == part for p, part in zip(pattern, parts)):
                # The project id of /projects/{}/... was checked already.
                args = [n for p, n in zip(pattern, names) if p is None]
                return handler, args[1:] if parts[0] == "projects" else args
        return None

    # Programs

    def list_programs(self, project, _body):
        return 200, {"programs": project["programs"]}

    def deploy(self, project, body):
        artifact = body.get("artifact")
        bundle = body.get("effectBundle")
        if not isinstance(body.get("name"), str) or not isinstance(artifact, dict):
            return error(400, "invalid_input", "`name` and `artifact` are required.")
        if not isinstance(bundle, dict) or bundle.get("language") not in LANGUAGES:
            return error(400, "invalid_input", "`effectBundle.language` is required.")
        self.next_id += 1
        version = {"id": "ver_%d" % self.next_id, "language": bundle["language"],
                   "artifactHash": artifact.get("hash"), "createdAt": self.now()}
        program = {"name": body["name"], "language": bundle["language"], "currentVersion": version,
                   "artifact": artifact, "effectBundle": bundle}
        programs = project["programs"]
        programs[:] = [p for p in programs if p.get("name") != body["name"]] + [program]
        return 201, {"program": program, "version": version}

    def set_triggers(self, project, body):
        triggers = body.get("triggers")
        if not isinstance(triggers, list):
            return error(400, "invalid_input", "`triggers` is required.")
        stored = []
        for trigger in triggers:
            item = dict(trigger)
            if item.get("type") == "webhook":
                item["url"] = "https://hooks.example.test/%s" % item.get("name")
            stored.append(item)
        project["triggers"] = stored
        return 200, {"triggers": stored}

    # Executions

    def find(self, project, execution_id):
        for execution in project["executions"]:
            if execution.get("id") == execution_id:
                return execution
        return None

    def list_executions(self, project, _body):
        return 200, {"executions": project["executions"]}

    def start(self, project, body):
        name = body.get("programId")
        if not any(p.get("name") == name for p in project["programs"]):
            return error(404, "program_not_found", 'Program "%s" was not found.' % name)
        self.next_id += 1
        now = self.now()
        execution = {"id": "exec_cloud_%d" % self.next_id, "programId": name, "programName": name,
                     "status": "running", "input": body.get("input"), "events": [],
                     "createdAt": now, "updatedAt": now}
        project["executions"].append(execution)
        return 201, {"execution": execution}

    def get_execution(self, project, _body, execution_id):
        execution = self.find(project, execution_id)
        if execution is None:
            return error(404, "execution_not_found",
                         'Execution "%s" was not found.' % execution_id)
        return 200, {"execution": execution}

    def result(self, project, body, execution_id):
        status, reply = self.get_execution(project, body, execution_id)
        if status != 200:
            return status, reply
        execution = reply["execution"]
        return 200, {"result": {"status": execution.get("status"),
                                "result": execution.get("result"),
                                "error": execution.get("error")}}

    def send(self, project, body, execution_id):
        execution = self.find(project, execution_id)
        if execution is None:
            return self.get_execution(project, body, execution_id)
        if execution.get("status") not in ("running", "waiting"):
            return error(409, "execution_not_waiting",
                         'Execution "%s" is not waiting for an event.' % execution_id)
        execution.setdefault("events", []).append(
            {"name": body.get("name"), "payload": body.get("payload")})
        execution["updatedAt"] = self.now()
        return 200, {"execution": execution}

    def cancel(self, project, body, execution_id):
        execution = self.find(project, execution_id)
        if execution is None:
            return self.get_execution(project, body, execution_id)
        if execution.get("status") in ("completed", "failed"):
            return error(409, "execution_not_cancellable", 'Execution "%s" is already %s.'
                         % (execution_id, execution["status"]))
        if execution.get("status") != "cancelled":
            execution["status"] = "cancelled"
            execution.pop("wait", None)
            execution["updatedAt"] = self.now()
        return 200, {"execution": execution}

    # Secrets

    def list_secrets(self, project, _body):
        listed = [{"name": s["name"], "updatedAt": s["updatedAt"]} for s in project["secrets"]]
        return 200, {"secrets": sorted(listed, key=lambda s: s["name"])}

    def set_secret(self, project, body, name):
        value = body.get("value")
        if not isinstance(value, str) or not value:
            return error(400, "invalid_input", "`value` is required.")
        secrets = project["secrets"]
        secret = {"name": name, "value": value, "updatedAt": self.now()}
        secrets[:] = [s for s in secrets if s["name"] != name] + [secret]
        return 200, {"secret": {"name": name, "updatedAt": secret["updatedAt"]}}

    def delete_secret(self, project, _body, name):
        secrets = project["secrets"]
        if not any(s["name"] == name for s in secrets):
            return error(404, "secret_not_found", 'Secret "%s" was not found.' % name)
        secrets[:] = [s for s in secrets if s["name"] != name]
        return 204, None


class Handler(BaseHTTPRequestHandler):
    cloud = None

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body_text = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        cloud = self.cloud
        location = None
        with cloud.lock:
            if self.path.startswith("/_fake/"):
                status, reply = self.steer(cloud, body_text)
            elif self.path.startswith("/v1/"):
                status, reply = cloud.handle(self.command, self.path, self.headers, body_text)
                location = cloud.location
            else:
                status, reply = error(404, "not_found", "Not found.")
        if reply is None:
            text = ""
        elif isinstance(reply, str):
            text = reply
        else:
            text = json.dumps(reply, separators=(",", ":"), sort_keys=True)
        data = text.encode()
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def steer(self, cloud, body_text):
        if self.command == "GET" and self.path == "/_fake/log":
            return 200, {"requests": cloud.requests}
        body = json.loads(body_text or "{}")
        if self.command == "POST" and self.path == "/_fake/seed":
            cloud.seed(body)
            return 200, {"ok": True}
        if self.command == "POST" and self.path == "/_fake/answer":
            cloud.answers.append(body)
            return 200, {"ok": True}
        return error(404, "not_found", "Not found.")

    def log_message(self, *_args):
        pass


def main():
    token = os.environ.get("FAKE_CLOUD_TOKEN", "")
    if not token:
        print("FAKE_CLOUD_TOKEN is not set.", file=sys.stderr)
        return 1
    Handler.cloud = Cloud(token)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
