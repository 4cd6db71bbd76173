// The live HUD script.
