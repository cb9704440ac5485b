"""Stand-in of the library's ``birdnet.utils`` package."""
