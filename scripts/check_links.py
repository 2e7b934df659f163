"""Checks every internal link of a built HTML site: each href and src that
is not an external address must name a file of the site, and each #fragment
an id (or an <a name>) in the page it points to. The copied theme files
(_static) and page sources (_sources) are not pages and are not read. Prints the broken links,
one a line with the page that holds them, and exits 1 when there are any.

    python scripts/check_links.py docs/_build/html
"""

import os
import sys
from html.parser import HTMLParser
from urllib.parse import unquote, urlsplit


class Page(HTMLParser):
    """The links and the anchors of one HTML page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links: list[str] = []
        self.anchors: set[str] = set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self.anchors.add(a["id"])
        if tag == "a" and a.get("name"):
            self.anchors.add(a["name"])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "link" and a.get("rel") in ("preconnect", "dns-prefetch")):
                self.links.append(a[key])


def parse(path: str) -> Page:
    page = Page()
    with open(path, encoding="utf-8") as f:
        page.feed(f.read())
    return page


def broken_links(root: str) -> "list[tuple[str, str]]":
    root = os.path.abspath(root)
    pages: dict[str, Page] = {}

    def page_of(path):
        if path not in pages:
            pages[path] = parse(path)
        return pages[path]

    broken = []
    for folder, subfolders, files in os.walk(root):
        if folder == root:  # the theme's templates, copied as they are, are no pages
            subfolders[:] = [d for d in subfolders if d not in ("_static", "_sources")]
        for name in sorted(files):
            if not name.endswith(".html"):
                continue
            path = os.path.join(folder, name)
            for link in page_of(path).links:
                parts = urlsplit(link)
                if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:", "data:")):
                    continue
                target = path if not parts.path else os.path.normpath(
                    os.path.join(folder, unquote(parts.path)))
                if os.path.isdir(target):
                    target = os.path.join(target, "index.html")
                if not target.startswith(root + os.sep) or not os.path.isfile(target):
                    broken.append((os.path.relpath(path, root), link))
                    continue
                fragment = unquote(parts.fragment)
                if fragment and target.endswith(".html") and fragment not in page_of(target).anchors:
                    broken.append((os.path.relpath(path, root), link))
    return broken


def main(argv: "list[str]") -> int:
    if len(argv) != 1 or not os.path.isdir(argv[0]):
        print("usage: python scripts/check_links.py SITE_FOLDER", file=sys.stderr)
        return 2
    broken = broken_links(argv[0])
    for page, link in broken:
        print(f"{page}: broken link {link}")
    print(f"links: {len(broken)} broken internal links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
