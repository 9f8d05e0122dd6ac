"""Side-by-side measurement of dirsentry and other folder watchers."""
