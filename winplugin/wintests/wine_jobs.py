#!/usr/bin/env python3
"""Jobs through wkhost.exe and wksf_nvp.dll under Wine against the devserver (run by with-wine
--devserver): uploads, the waiting queue, the statuses the plug-in requires, the credentials key
in the real HKCU and the balloons the shell refuses without a display.

usage: wine_jobs.py WKHOST_EXE WKSF_NVP_DLL"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE64 = os.environ["WINE64"]
TOOL = os.environ["WINTEST_TOOL"]
SERVER = os.environ["NUBIS_WINE_SERVER"]
PORT = SERVER.split(":")[1]
SCENARIO = os.environ["NUBIS_WINE_SCENARIO"]
RECORD = os.environ["NUBIS_WINE_RECORD"]
KEY = "SOFTWARE\\Corvana\\VELTRA\\Nubis"
WKHOST, PLUGIN = sys.argv[1], sys.argv[2]
FAILED = "Failed to upload. Please contact your network administrator"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def set_scenario(scenario):
    # Wine refuses a certificate matched against an IP address: upload URLs name localhost.
    scenario.setdefault(
        "upload_target",
        {"json": {"data": {"type": "url", "method": "PUT",
                           "url": "https://localhost:{port}/upload/wine-job"}}})
    with open(SCENARIO + ".new", "w") as f:
        json.dump(scenario, f)
    os.replace(SCENARIO + ".new", SCENARIO)


def requests(path):
    with open(RECORD) as f:
        return [r for r in map(json.loads, f) if r["path"] == path]


class WineJobs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wine-jobs-", dir=os.environ["NUBIS_WINE_TMP"])
        os.makedirs(os.path.join(self.dir, "certs"))
        shutil.copy(os.environ["NUBIS_WINE_CA"], os.path.join(self.dir, "certs", "cacert.pem"))
        with open(os.path.join(self.dir, "job.bin"), "wb") as f:
            f.write(b"j" * 100000 + b"end")
        open(RECORD, "w").close()
        set_scenario({})
        self.assertEqual(self.tool("set-credentials", KEY, "tok-secret-1", SERVER), 0)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, *args):
        return subprocess.run([WINE64, TOOL, *args], timeout=120).returncode

    def dest(self):
        return os.path.join(self.dir, "dest")

    def dest_files(self):
        if not os.path.isdir(self.dest()):
            return []
        # Hidden files are the plug-in's own claims and files being written.
        return sorted(n for n in os.listdir(self.dest()) if not n.startswith("."))

    def run_job(self, settings=None, name="Report"):
        description = {
            "settings": {"NvpUpload": "True", "NvpPublicName": "Nubis",
                         "NvpDestination": "%NUBIS_JOB_DIR%\\dest",
                         "weavekit.thirdparty.path": windows_path(self.dir + "/certs"),
                         "JobName": name, **(settings or {})},
            "subfilters": [{"name": "pdfwriter", "writer": True, "input": "job.bin"}]}
        path = os.path.join(self.dir, "job.json")
        with open(path, "w") as f:
            json.dump(description, f)
        env = dict(os.environ, NUBIS_JOB_DIR=windows_path(self.dir))
        run = subprocess.run([WINE64, WKHOST, "--plugin", PLUGIN, "--job", path], env=env,
                             capture_output=True, text=True, timeout=180)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("tok-secret-1", run.stdout + run.stderr)
        return json.loads(run.stdout)

    def test_printed_and_uploaded(self):
        summary = self.run_job({"NvpPrint": "True"})
        self.assertTrue(summary["active"])
        self.assertEqual(summary["writers"][0]["size"], 100003, "printed as well")
        self.assertEqual(summary["jobSettings"].get("UserName2"), "user@example.test",
                         [(r["method"], r["path"]) for r in requests("/api/session/user_info")])
        self.assertEqual(summary["balloons"], [])
        targets = requests("/api/my_prints/v1/upload_target")
        self.assertEqual([json.loads(r["body"])["file_name"] for r in targets], ["Report.pdf"])
        self.assertEqual(targets[0]["headers"]["x-vaporprint-client-version"],
                         "windows-6.1.7601")
        upload = requests("/upload/wine-job")
        self.assertEqual(upload[0]["body_size"], 100003)
        self.assertNotIn("authorization", upload[0]["headers"])
        self.assertEqual(self.dest_files(), [], "the job's files are gone after the upload")

    def test_a_failed_job_waits_and_goes_with_the_next(self):
        set_scenario({"upload_target": {"status": 500, "json": {"error": "down"}}})
        first = self.run_job(name="First")
        self.assertEqual(first["balloons"],
                         [{"message": FAILED, "title": "VaporPrint", "accepted": False}],
                         "no display: the shell refuses the balloon")
        files = self.dest_files()
        self.assertEqual([os.path.splitext(n)[1] for n in files], [".log", ".pdf", ".txt"])
        with open(os.path.join(self.dest(), files[2]), "rb") as f:
            self.assertEqual(f.read(), b"First")
        set_scenario({})
        self.run_job(name="Second")
        names = [json.loads(r["body"])["file_name"]
                 for r in requests("/api/my_prints/v1/upload_target")]
        self.assertEqual(names, ["First.pdf", "Second.pdf", "First.pdf"])
        self.assertEqual(self.dest_files(), [])

    def test_statuses_other_than_the_required_ones_fail(self):
        for scenario in ({"upload_target": {"status": 200, "json": {"data": {
                              "url": "https://localhost:{port}/upload/x"}}}},
                         {"upload": {"status": 201}}):
            with self.subTest(scenario=scenario):
                shutil.rmtree(self.dest(), ignore_errors=True)
                set_scenario(scenario)
                summary = self.run_job()
                self.assertEqual([b["message"] for b in summary["balloons"]], [FAILED])
                self.assertIn(".txt", [os.path.splitext(n)[1] for n in self.dest_files()])

    def test_a_401_deletes_the_key_in_hkcu(self):
        set_scenario({"upload_target": {"status": 401, "json": {"error": "bad token"}}})
        summary = self.run_job()
        self.assertEqual([b["message"] for b in summary["balloons"]],
                         ["User token was invalid. Please re-authenticate"])
        self.assertEqual(self.tool("key-exists", KEY), 1, "the credentials key is deleted")
        log = [n for n in self.dest_files() if n.endswith(".log")]
        with open(os.path.join(self.dest(), log[0])) as f:
            text = f.read()
        self.assertIn("user token was invalid", text)
        self.assertNotIn("tok-secret-1", text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
