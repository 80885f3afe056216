// The token functions of the EBICS library (libzqEbicsLib.so) for Java
// programs: java -Djava.library.path=<directory of the library>.
public class java2ebx {
    static {
        System.loadLibrary("zqEbicsLib");
    }

    // The library's last error code.
    public native int EBXGetLastError();

    // Lists the signature certificates of the token behind the PKCS#11 module.
    public native int EBXEnumCertifInit(String module);

    // 0: the next certificate's key and name appended to the buffers; 1: no
    // more certificates; -1: error.
    public native int EBXEnumCertifNext(StringBuffer cle, StringBuffer nom);

    public native int EBXEnumCertifDone();

    // The A005 signature (256 bytes at least) of the data by the token's key
    // of the certificate key (40 hexadecimal characters).
    public native int EBXSign(String module, String pin, String cle, byte[] donnees, byte[] signature);
}
