// Temporary until the map layer lands.
