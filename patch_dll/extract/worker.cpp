// Placeholder until the extraction worker lands.
