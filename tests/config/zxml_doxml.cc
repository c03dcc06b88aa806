// ZXML_ex: ZORPA_ex's own descriptions, built from the plug-in's source,
// with XML offered besides, so that the XML writers, schemas and readers
// run on the driver's real descriptions as a driver offering XML would.
extern "C" __attribute__((visibility("default"))) void Ex_DoXml() {}
