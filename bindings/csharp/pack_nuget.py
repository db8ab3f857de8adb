#!/usr/bin/env python3
"""Makes the binding's NuGet package with Debian's nuget (2.8, on Mono), offline.

    pack_nuget.py --csproj Sorvane.Net.csproj --assembly Sorvane.Net.dll --xmldoc Sorvane.Net.xml \\
        --readme README.md --license LICENSE --win-x86 sorvane.dll --win-x64 sorvane.dll \\
        --linux-x64 libsorvane.so.0 --nuget nuget --out DIR [--strip strip]

The package's id, version, authors, description, tags and licence are the
.csproj's (one place for them). It holds the mcs-built assembly under
lib/net45 (Mono's mcs compiles against the .NET Framework 4.5 profile;
`dotnet pack` of the .csproj makes the netstandard2.0 one), the native
libraries under runtimes/win-x86/native, runtimes/win-x64/native and
runtimes/linux-x64/native, README.md and LICENSE. Each native library's
header is checked against its folder, so two DLLs cannot be swapped. nuget
2.8 knows no <license> element, so the licence expression is written into
the packed .nuspec afterwards. Prints the package's path.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile
from xml.sax.saxutils import escape

NATIVE = [  # option, folder, file name, (system, pointer bits)
    ("win_x86", "runtimes/win-x86/native", "sorvane.dll", ("PE", 32)),
    ("win_x64", "runtimes/win-x64/native", "sorvane.dll", ("PE", 64)),
    ("linux_x64", "runtimes/linux-x64/native", "libsorvane.so", ("ELF", 64)),
]


def header_kind(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:4] == b"\x7fELF":
        return "ELF", 64 if data[4] == 2 else 32
    if data[:2] == b"MZ":
        at = struct.unpack_from("<I", data, 0x3C)[0]
        if data[at:at + 4] == b"PE\0\0":
            return "PE", {0x14C: 32, 0x8664: 64}.get(struct.unpack_from("<H", data, at + 4)[0])
    return None


def project_properties(csproj):
    root = ET.parse(csproj).getroot()
    return {child.tag: (child.text or "").strip() for group in root.iter("PropertyGroup") for child in group}


def main():
    parser = argparse.ArgumentParser()
    for name in ("csproj", "assembly", "xmldoc", "readme", "license", "win-x86", "win-x64", "linux-x64", "nuget",
                 "out"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--strip", help="a strip program: the build's debugging information stays in the build")
    args = parser.parse_args()
    p = project_properties(args.csproj)
    files = [("lib/net45", args.assembly, "Sorvane.Net.dll"), ("lib/net45", args.xmldoc, "Sorvane.Net.xml"),
             ("", args.readme, "README.md"), ("", args.license, "LICENSE")]
    for option, folder, name, kind in NATIVE:
        path = getattr(args, option)
        if header_kind(path) != kind:
            sys.exit("%s is %s, not the %d-bit %s library for %s" % (path, header_kind(path), kind[1], kind[0], folder))
        files.append((folder, path, name))
    with tempfile.TemporaryDirectory(prefix="sorvane-nuget-") as stage:
        entries = []
        for folder, path, name in files:
            os.makedirs(os.path.join(stage, folder), exist_ok=True)
            shutil.copyfile(path, os.path.join(stage, folder, name))
            if args.strip and folder.startswith("runtimes/"):
                subprocess.run([args.strip, "--strip-debug", os.path.join(stage, folder, name)], check=True)
            # Without a target a file keeps its path: the package's root for README and LICENSE.
            target = ' target="%s"' % folder if folder else ""
            entries.append('    <file src="%s"%s />' % (os.path.join(folder, name), target))
        nuspec = os.path.join(stage, p["PackageId"] + ".nuspec")
        with open(nuspec, "w", encoding="utf-8") as f:
            f.write('''<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>%s</id>
    <version>%s</version>
    <authors>%s</authors>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>%s</description>
    <tags>%s</tags>
  </metadata>
  <files>
%s
  </files>
</package>
''' % (escape(p["PackageId"]), escape(p["Version"]), escape(p["Authors"]), escape(p["Description"]),
            escape(p["PackageTags"]), "\n".join(entries)))
        os.makedirs(args.out, exist_ok=True)
        done = subprocess.run([args.nuget, "pack", nuspec, "-BasePath", stage, "-OutputDirectory", args.out,
                               "-NoPackageAnalysis", "-NonInteractive"], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("nuget pack failed:\n%s%s" % (done.stdout, done.stderr))
    package = os.path.join(args.out, "%s.%s.nupkg" % (p["PackageId"], p["Version"]))
    add_license(package, p["PackageId"] + ".nuspec", p["PackageLicenseExpression"], "README.md")
    print(package)


def add_license(package, nuspec_name, expression, readme):
    """Writes <license type="expression"> and <readme> into the packed .nuspec."""
    rewritten = package + ".tmp"
    with zipfile.ZipFile(package) as old, zipfile.ZipFile(rewritten, "w", zipfile.ZIP_DEFLATED) as new:
        for item in old.infolist():
            data = old.read(item)
            if item.filename == nuspec_name:
                text = data.decode("utf-8")
                extra = '<license type="expression">%s</license>\n    <readme>%s</readme>\n    ' % (
                    escape(expression), escape(readme))
                text = text.replace("<requireLicenseAcceptance>", extra + "<requireLicenseAcceptance>", 1)
                data = text.encode("utf-8")
            new.writestr(item, data)
    os.replace(rewritten, package)


if __name__ == "__main__":
    main()
