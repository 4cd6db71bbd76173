// The deployment view script; the shell shows its placeholder until this view lands.
