#!/usr/bin/env python3
"""Packs the NuGet package from this build and the Windows builds, installs it
with nuget from that folder alone into a fresh one, and uses it on Mono as a
user's program would: nothing of the source or build tree on the way.

    nuget_install.py --win-x86 build/windows/bin/sorvane.dll --win-x64 build/windows64/bin/sorvane.dll \\
        --linux-x64 build/linux/bin/libsorvane.so.0 --assembly ... --xmldoc ... --work DIR \\
        --nuget nuget --mcs mcs --mono mono --strip strip

Skipped (exit 77) until both Windows DLLs are built. Checks the installed
package (its licence MIT, LICENSE, the assembly, a native library of the
right system and pointer size in each runtimes/*/native), then builds a
program against the installed assembly with the linux-x64 runtime asset
beside it, as a .NET build for linux-x64 lays it out, and runs it without
LD_LIBRARY_PATH: the libsorvane mapped into the process must be that file.
Then the README's C# example is compiled and run the same way
(bindings/readme_examples.py, in a network namespace; 77 where none can be
made). Exit 0 pass, 1 fail, 77 skip.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, os.pardir))
sys.path.insert(0, SOURCE)
import pack_nuget  # noqa: E402

CHECK = r"""
using System;
using System.IO;
using System.Linq;
using Sorvane;

static class Check
{
    static int Main(string[] args)
    {
        var run = SorvaneLibrary.Run(new Endpoint[0]);
        if (run.Status != ProbeStatus.ErrNoTargets) { Console.WriteLine("FAIL status " + run.StatusName); return 1; }
        var mapped = File.ReadAllLines("/proc/self/maps").Where(l => l.Contains("libsorvane"))
                         .Select(l => l.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries).Last())
                         .Distinct().ToList();
        string own = Path.GetFullPath("libsorvane.so");
        if (mapped.Count != 1 || mapped[0] != own) {
            Console.WriteLine("FAIL mapped: " + string.Join(", ", mapped) + "; expected " + own);
            return 1;
        }
        if (SorvaneLibrary.Version != args[0]) { Console.WriteLine("FAIL version " + SorvaneLibrary.Version); return 1; }
        Console.WriteLine("loaded " + own);
        return 0;
    }
}
"""


def main():
    parser = argparse.ArgumentParser()
    for name in ("win-x86", "win-x64", "linux-x64", "assembly", "xmldoc", "work", "nuget", "mcs", "mono", "strip"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    missing = [p for p in (args.win_x86, args.win_x64) if not os.path.isfile(p)]
    if missing:
        print("SKIPPED: the package needs both Windows DLLs; not built yet: %s "
              "(cmake --workflow --preset windows, then windows64)" % ", ".join(missing))
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    feed, packages, app = (os.path.join(args.work, d) for d in ("feed", "packages", "app"))
    sys.argv = ["pack_nuget.py", "--csproj", os.path.join(SOURCE, "Sorvane.Net.csproj"), "--assembly", args.assembly,
                "--xmldoc", args.xmldoc, "--readme", os.path.join(SOURCE, "README.md"),
                "--license", os.path.join(SOURCE, os.pardir, os.pardir, "LICENSE"), "--win-x86", args.win_x86,
                "--win-x64", args.win_x64, "--linux-x64", args.linux_x64, "--nuget", args.nuget, "--out", feed,
                "--strip", args.strip]
    pack_nuget.main()
    version = pack_nuget.project_properties(os.path.join(SOURCE, "Sorvane.Net.csproj"))["Version"]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "MONO_PATH")}
    subprocess.run([args.nuget, "install", "Sorvane.Net", "-Version", version, "-Source", os.path.abspath(feed),
                    "-OutputDirectory", packages, "-NonInteractive", "-NoCache"], check=True, env=env)
    installed = os.path.join(packages, "Sorvane.Net." + version)
    problems = []
    for folder, name, kind in [(f, n, k) for _, f, n, k in pack_nuget.NATIVE]:
        path = os.path.join(installed, folder, name)
        if not os.path.isfile(path) or pack_nuget.header_kind(path) != kind:
            problems.append("%s/%s missing or not a %d-bit %s library" % (folder, name, kind[1], kind[0]))
    for name in ("lib/net45/Sorvane.Net.dll", "lib/net45/Sorvane.Net.xml", "LICENSE", "README.md"):
        if not os.path.isfile(os.path.join(installed, name)):
            problems.append("no %s in the installed package" % name)
    # nuget 2.8 keeps the .nuspec only inside the installed .nupkg.
    with zipfile.ZipFile(os.path.join(installed, "Sorvane.Net.%s.nupkg" % version)) as nupkg:
        nuspec = nupkg.read("Sorvane.Net.nuspec").decode("utf-8")
    if not re.search(r'<license type="expression">MIT</license>', nuspec):
        problems.append("the .nuspec does not name MIT:\n" + nuspec)
    if problems:
        print("\n".join("FAIL: " + p for p in problems))
        return 1

    os.makedirs(app)
    shutil.copyfile(os.path.join(installed, "lib/net45/Sorvane.Net.dll"), os.path.join(app, "Sorvane.Net.dll"))
    shutil.copyfile(os.path.join(installed, "runtimes/linux-x64/native/libsorvane.so"),
                    os.path.join(app, "libsorvane.so"))
    with open(os.path.join(app, "check.cs"), "w") as f:
        f.write(CHECK)
    reference = os.path.join(app, "Sorvane.Net.dll")
    subprocess.run([args.mcs, "-nologo", "-r:" + reference, "-r:System.Core.dll", "-out:" + os.path.join(app, "check.exe"),
                    os.path.join(app, "check.cs")], check=True)
    done = subprocess.run([args.mono, "check.exe", version], cwd=app, env=env, capture_output=True, text=True)
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        print("FAIL: the installed package")
        return 1
    readme = subprocess.run(
        [sys.executable, os.path.join(SOURCE, os.pardir, "readme_examples.py"), "--readme",
         os.path.join(SOURCE, "README.md"), "--language", "csharp", "--interpreter", args.mono, "--mcs", args.mcs,
         "--reference", reference, "--workdir", app, "--expect", r"127\.0\.0\.2:7 PROBE_OK",
         "--expect", r"127\.0\.0\.2:7007 PROBE_OK"], env=env)
    return readme.returncode


if __name__ == "__main__":
    sys.exit(main())
