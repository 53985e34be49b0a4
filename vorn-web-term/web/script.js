// The page script: written with the web sessions.
